// Writing and strict reading of the signalling messages, the candidate object of "ice" payloads,
// and the writer task that puts queued messages on the WebSocket.
#include "signal/protocol.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

namespace nvr::signal {

namespace {

using json::FieldSpec;
using json::Value;

// A JSON string as the agent writes it: only the escapes JSON requires, non-ASCII as raw UTF-8.
// Throws on text that is not UTF-8.
std::string quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::strict);
}

// The leading comma is right only because begin() has already written the "t" member. `value_json`
// goes in as it stands, so it must be finished JSON; plain text has to pass through quoted()
// first, as text_member() does.
std::string member(std::string_view name, std::string_view value_json) {
  std::string out = ",";
  out += quoted(name);
  out += ':';
  out += value_json;
  return out;
}

std::string text_member(std::string_view name, std::string_view value) {
  return member(name, quoted(value));
}

std::string bool_member(std::string_view name, bool value) {
  return member(name, value ? "true" : "false");
}

// Visitor that builds one message as text. Each overload calls begin() first and then appends its
// members, leaving the object open; serialize_to_server() adds the closing brace. Consent with
// session "s1" and accepted true ends up as {"t":"consent","session":"s1","accepted":true}.
struct Writer {
  std::string body;

  void operator()(const to_server::AgentHello& m) {
    begin("agent_hello");
    body += text_member("device_key", m.device_key);
    body += text_member("version", m.version);
  }
  void operator()(const to_server::AgentAuth& m) {
    begin("agent_auth");
    body += text_member("signature", m.signature);
  }
  void operator()(const to_server::Relay& m) {
    begin("relay");
    body += text_member("session", m.session);
    body += member("payload", m.payload.dump(-1, ' ', false, Json::error_handler_t::strict));
  }
  void operator()(const to_server::AuthResult& m) {
    begin("auth_result");
    body += text_member("session", m.session);
    body += bool_member("ok", m.ok);
  }
  void operator()(const to_server::Consent& m) {
    begin("consent");
    body += text_member("session", m.session);
    body += bool_member("accepted", m.accepted);
  }
  void operator()(const to_server::Hangup& m) {
    begin("hangup");
    body += text_member("session", m.session);
  }
  void operator()(const to_server::Ping&) { begin("ping"); }

  // Assigns the body instead of appending, so it has to run before the first member is added.
  void begin(std::string_view kind) {
    body = "{\"t\":";
    body += quoted(kind);
  }
};

// Field lists of the server's messages, in the order of their array form.
constexpr std::array<FieldSpec, 1> NONCE_FIELDS{{{"nonce"}}};
constexpr std::array<FieldSpec, 1> CODE_FIELDS{{{"code"}}};
constexpr std::array<FieldSpec, 1> SESSION_FIELDS{{{"session"}}};
constexpr std::array<FieldSpec, 2> RELAY_FIELDS{{{"session"}, {"payload"}}};
constexpr std::array<FieldSpec, 2> ACCEPTED_FIELDS{{{"session"}, {"ice"}}};
constexpr std::array<FieldSpec, 2> ENDED_FIELDS{{{"session"}, {"reason"}}};
constexpr std::array<FieldSpec, 0> NO_FIELDS{};

// The flag false marks a member that may be absent. The positions are the indexes
// read_ice_server() uses, so reordering this list means changing that reader too.
constexpr std::array<FieldSpec, 3> ICE_SERVER_FIELDS{
    {{"urls"}, {"username", false}, {"credential", false}}};
// Both overloads of ice_candidate_from_json() address these fields by position, 0 for "candidate"
// up to 4 for "url"; keep the order and the indexes in step.
constexpr std::array<FieldSpec, 5> CANDIDATE_FIELDS{{{"candidate"},
                                                     {"sdpMid", false},
                                                     {"sdpMLineIndex", false},
                                                     {"usernameFragment", false},
                                                     {"url", false}}};

// Tells json::read_tagged() which fields a tag has. NO_FIELDS is a known message without fields,
// while nullopt is an unknown tag. A new message kind needs an entry here, a branch in
// read_message() and its member names in FIELD_NAMES.
std::optional<std::span<const FieldSpec>> fields_of(std::string_view tag) {
  if (tag == "challenge") return NONCE_FIELDS;
  if (tag == "registered") return CODE_FIELDS;
  if (tag == "incoming") return SESSION_FIELDS;
  if (tag == "session_created") return SESSION_FIELDS;
  if (tag == "relay") return RELAY_FIELDS;
  if (tag == "accepted") return ACCEPTED_FIELDS;
  if (tag == "ended") return ENDED_FIELDS;
  if (tag == "error") return CODE_FIELDS;
  if (tag == "pong") return NO_FIELDS;
  return std::nullopt;
}

// Reads a required text: a null pointer, a JSON null and a value of another type all give nullopt.
// An empty string is accepted.
std::optional<std::string> text(const Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string;
}

// An optional text member: absent or null is "absent"; anything but a text or null fails.
bool optional_text(const Value* v, std::optional<std::string>& out) {
  // Success without a value leaves `out` untouched, so callers pass a fresh, empty optional.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->string;
  return true;
}

// Here "urls" must be an array of texts, and a single text in its place is refused. An empty array
// passes and gives a server without URLs.
std::optional<IceServer> read_ice_server(const Value& v) {
  auto fields = json::read_record(v, ICE_SERVER_FIELDS);
  if (!fields) return std::nullopt;
  const Value* urls = (*fields)[0];
  if (!urls->is_array()) return std::nullopt;
  IceServer server;
  for (const auto& url : urls->elements) {
    if (!url.is_string()) return std::nullopt;
    server.urls.push_back(url.string);
  }
  if (!optional_text((*fields)[1], server.username)) return std::nullopt;
  if (!optional_text((*fields)[2], server.credential)) return std::nullopt;
  return server;
}

// One malformed server refuses the whole list. An empty array is valid and gives an empty list,
// which is not the same as nullopt.
std::optional<std::vector<IceServer>> read_ice_servers(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<IceServer> servers;
  for (const auto& element : v.elements) {
    auto server = read_ice_server(element);
    if (!server) return std::nullopt;
    servers.push_back(std::move(*server));
  }
  return servers;
}

// `f` follows the order of the list fields_of() gives for the same tag, so f[0] and f[1] mean
// different things per branch. A field of the wrong type falls through to the final nullopt.
std::optional<ToClient> read_message(std::string_view tag, const std::vector<const Value*>& f) {
  if (tag == "challenge") {
    if (auto nonce = text(f[0])) return to_client::Challenge{std::move(*nonce)};
  } else if (tag == "registered") {
    if (auto code = text(f[0])) return to_client::Registered{std::move(*code)};
  } else if (tag == "incoming") {
    if (auto session = text(f[0])) return to_client::Incoming{std::move(*session)};
  } else if (tag == "session_created") {
    if (auto session = text(f[0])) return to_client::SessionCreated{std::move(*session)};
  } else if (tag == "relay") {
    // The payload was built once, as the generic value it is kept as.
    if (auto session = text(f[0]))
      return to_client::Relay{std::move(*session),
                              f[1]->generic ? std::move(*f[1]->generic) : f[1]->to_json()};
  } else if (tag == "accepted") {
    auto session = text(f[0]);
    auto ice = read_ice_servers(*f[1]);
    if (session && ice) return to_client::Accepted{std::move(*session), std::move(*ice)};
  } else if (tag == "ended") {
    auto session = text(f[0]);
    auto reason = text(f[1]);
    if (session && reason) return to_client::Ended{std::move(*session), std::move(*reason)};
  } else if (tag == "error") {
    if (auto code = text(f[0])) return to_client::Error{std::move(*code)};
  } else if (tag == "pong") {
    return to_client::Pong{};
  }
  return std::nullopt;
}

// Every name that a field of some kind has, and the tag: only these members are built.
constexpr std::array<std::string_view, 7> FIELD_NAMES{"t",       "nonce", "code",  "session",
                                                      "payload", "ice",   "reason"};
constexpr json::Shape MESSAGE_SHAPE{FIELD_NAMES, true, "payload", "relay", 2};

}  // namespace

// The visitor goes to std::visit as an lvalue, so the text gathers in this `writer`. Text that is
// not UTF-8 makes the strict dump throw; the catch turns that into an Error and the partial body
// is dropped.
Result<std::string> serialize_to_server(const ToServer& message) {
  try {
    Writer writer;
    std::visit(writer, message);
    writer.body += '}';
    return std::move(writer.body);
  } catch (const Json::exception& e) {
    return Error(e.what()).context("serialize");
  }
}

// Three steps, each of which can refuse the frame: strict parsing, matching the tag with its field
// list, and checking the field types. The caller gets nullopt for each failure, without a reason.
// The record holds pointers to parsed values, so `value` has to stay alive until read_message()
// returns.
std::optional<ToClient> deserialize_to_client(std::string_view frame) {
  auto value = json::parse_strict(frame, MESSAGE_SHAPE);
  if (!value) return std::nullopt;
  auto record = json::read_tagged(*value, "t", fields_of);
  if (!record) return std::nullopt;
  return read_message(record->tag, record->fields);
}

// Absent optional members are written as null, except "url", which is left out altogether. A
// candidate with only its text set therefore has four members, three of them null.
Json ice_candidate_to_json(const IceCandidateInit& candidate) {
  auto or_null = [](const auto& optional) -> Json {
    if (optional) return Json(*optional);
    return Json(nullptr);
  };
  Json c = Json::object();
  c["candidate"] = candidate.candidate;
  c["sdpMid"] = or_null(candidate.sdp_mid);
  c["sdpMLineIndex"] = or_null(candidate.sdp_mline_index);
  c["usernameFragment"] = or_null(candidate.username_fragment);
  if (candidate.url) c["url"] = *candidate.url;
  return c;
}

Json ice_payload(const IceCandidateInit& candidate) {
  Json payload = Json::object();
  payload["k"] = "ice";
  payload["c"] = ice_candidate_to_json(candidate);
  return payload;
}

std::optional<IceCandidateInit> ice_candidate_from_json(const json::Value& c) {
  auto fields = json::read_record(c, CANDIDATE_FIELDS);
  if (!fields) return std::nullopt;
  IceCandidateInit out;
  auto candidate = text((*fields)[0]);
  if (!candidate) return std::nullopt;
  out.candidate = std::move(*candidate);
  if (!optional_text((*fields)[1], out.sdp_mid)) return std::nullopt;
  if (const Value* index = (*fields)[2]; index != nullptr && !index->is_null()) {
    // The bounds make the cast to 16 bits lossless; 65536 would otherwise turn into index 0.
    auto n = index->as_int(0, 65535);
    if (!n) return std::nullopt;
    out.sdp_mline_index = static_cast<std::uint16_t>(*n);
  }
  if (!optional_text((*fields)[3], out.username_fragment)) return std::nullopt;
  if (!optional_text((*fields)[4], out.url)) return std::nullopt;
  return out;
}

// Applies the rules of the overload above to a generic value; a change to one belongs in the other
// as well.
std::optional<IceCandidateInit> ice_candidate_from_json(const Json& c) {
  // Read in place: a generic value has already merged repeated names, so only types, presence
  // and the array form's length remain to check.
  std::array<const Json*, CANDIDATE_FIELDS.size()> fields{};
  if (c.is_array()) {
    // The array form has no way to leave a place out: all five must be there, with null for an
    // absent optional one.
    if (c.size() != fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i] = &c[i];
  } else if (c.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto it = c.find(CANDIDATE_FIELDS[i].name);
      // A name that is not found leaves its pointer null, which the checks below treat as absent.
      // Members with other names are ignored.
      if (it != c.end()) fields[i] = &*it;
    }
  } else {
    return std::nullopt;
  }
  auto optional_text_of = [](const Json* v, std::optional<std::string>& out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  IceCandidateInit out;
  if (fields[0] == nullptr || !fields[0]->is_string()) return std::nullopt;
  out.candidate = fields[0]->get<std::string>();
  if (!optional_text_of(fields[1], out.sdp_mid)) return std::nullopt;
  if (const Json* index = fields[2]; index != nullptr && !index->is_null()) {
    // Only a number written without fraction or exponent, as the strict reader has it.
    if (!index->is_number_integer()) return std::nullopt;
    // The range is checked in the type the number is stored in, before narrowing. The signed
    // branch also needs the lower bound, since -1 would narrow to 65535.
    if (index->is_number_unsigned()) {
      const auto n = index->get<std::uint64_t>();
      if (n > 65535) return std::nullopt;
      out.sdp_mline_index = static_cast<std::uint16_t>(n);
    } else {
      const auto n = index->get<std::int64_t>();
      if (n < 0 || n > 65535) return std::nullopt;
      out.sdp_mline_index = static_cast<std::uint16_t>(n);
    }
  }
  if (!optional_text_of(fields[3], out.username_fragment)) return std::nullopt;
  if (!optional_text_of(fields[4], out.url)) return std::nullopt;
  return out;
}

// Takes the receiver by value, so the coroutine frame owns it for as long as the loop runs. Each
// send is awaited before the next message is taken, which keeps the frames in queue order and
// never has two sends of this task under way.
boost::asio::awaitable<void> run_writer(SendText send, rt::Receiver<ToServer> queue) {
  for (;;) {
    auto message = co_await queue.async_recv(boost::asio::use_awaitable);
    if (!message) co_return;
    auto bytes = serialize_to_server(*message);
    // A message that cannot be serialized is skipped and the loop goes on, so one bad text does
    // not end the writer.
    if (!bytes) continue;
    // A false result from `send` ends the task, and messages still queued are then not sent by it.
    if (!co_await send(std::move(*bytes))) co_return;
  }
}

}  // namespace nvr::signal
