// Development certificates for tests: the ones setup made when they exist, otherwise a fresh
// set made by scripts/dev-certs in a temporary folder.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export function devCerts() {
  let dir = process.env.NVR_CERT_DIR || join(repoRoot, 'build', 'certs');
  if (!existsSync(join(dir, 'server.pem'))) {
    dir = mkdtempSync(join(tmpdir(), 'nvr-certs-'));
    execFileSync(join(repoRoot, 'scripts', 'dev-certs'), [dir]);
  }
  return {
    dir,
    ca: readFileSync(join(dir, 'dev-ca.pem')),
    cert: readFileSync(join(dir, 'server.pem')),
    key: readFileSync(join(dir, 'server.key')),
  };
}
