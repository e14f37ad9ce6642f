// The agent's process start-up. Filled in step by step: data folder, logging, the shared UI state,
// the UI thread, the run time and the supervisor.
int main() { return 0; }
