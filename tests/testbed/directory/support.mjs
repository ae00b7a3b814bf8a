// Helpers for driving the stand-in directory: the service as a real child process behind real
// HTTPS, a certificate authority made for the test with the openssl tool, real Ed25519 keys.

import { execFileSync, spawn } from 'node:child_process';
import { generateKeyPairSync, sign } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { isIP } from 'node:net';
import { checkServerIdentity } from 'node:tls';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const source = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const DIRECTORY = join(source, 'testbed', 'directory', 'orvek-directory.mjs');
const MAKE_CERTIFICATES = join(source, 'testbed', 'directory', 'make-test-certificates.sh');
export const MANIFEST_PATH = process.env.ORVEK_TEST_MANIFEST || join(source, 'resources', 'orvek-alpha.json');
export const MANIFEST = JSON.parse(readFileSync(MANIFEST_PATH, 'utf8'));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// For each test: generous for a loaded machine, but a hang fails the one test that hung.
export const LIMIT = { timeout: 90000 };

export function tempDir(t) {
  const path = mkdtempSync(join(tmpdir(), 'orvek-directory-test-'));
  t.after(() => rmSync(path, { recursive: true, force: true }));
  return path;
}

// A fresh CA and server certificate in a folder of their own; ca is the PEM text a client trusts.
export function makeCertificates(t) {
  const folder = tempDir(t);
  execFileSync(MAKE_CERTIFICATES, [folder], { stdio: ['ignore', 'ignore', 'pipe'] });
  return {
    cert: join(folder, 'server.pem'),
    key: join(folder, 'server-key.pem'),
    ca: readFileSync(join(folder, 'ca.pem'), 'utf8'),
  };
}

function collect(child) {
  const run = { child, stdout: '', stderr: '', ended: null };
  child.stdout.setEncoding('utf8').on('data', (chunk) => { run.stdout += chunk; });
  child.stderr.setEncoding('utf8').on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('close', (code, signal) => {
      run.ended = { code, signal };
      resolve(run.ended);
    });
  });
  return run;
}

// Runs the directory with args until it exits; for arguments it must refuse.
export async function runDirectory(t, args) {
  const run = collect(spawn(process.execPath, [DIRECTORY, ...args], { stdio: ['ignore', 'pipe', 'pipe'] }));
  t.after(() => run.ended || run.child.kill('SIGKILL'));
  const timer = setTimeout(() => run.child.kill('SIGKILL'), 30000); // as for startDirectory: Node.js can be slow to start
  await run.exited;
  clearTimeout(timer);
  return run;
}

// Starts the directory on [::1] and an ephemeral port, and waits for its first line. Returns the
// running service with its base URL and a client bound to it.
export async function startDirectory(t, { certificates, args = [] }) {
  const tls = certificates ? ['--cert', certificates.cert, '--key', certificates.key] : ['--http'];
  const run = collect(spawn(process.execPath, [DIRECTORY, '--port', '0', '--manifest', MANIFEST_PATH, ...tls, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  t.after(async () => {
    if (run.ended) return;
    run.child.kill('SIGKILL');
    await run.exited;
  });
  const deadline = Date.now() + 30000; // Node.js itself can take seconds to start on a busy machine
  while (!run.stdout.includes('\n')) {
    if (run.ended || Date.now() > deadline) {
      throw new Error(`the directory did not start: ${JSON.stringify(run.ended)}\n${run.stdout}${run.stderr}`);
    }
    await sleep(20);
  }
  const first = run.stdout.slice(0, run.stdout.indexOf('\n'));
  const match = /^listening on (https?):\/\/\[::1\]:(\d+)$/.exec(first);
  if (!match) throw new Error(`unexpected first line: ${first}`);
  run.url = `${match[1]}://[::1]:${match[2]}`;
  run.port = Number(match[2]);
  run.fetch = (method, path, options = {}) => call(run.url, method, path, { ca: certificates?.ca, ...options });
  run.json = async (method, path, body, options = {}) => {
    const answer = await run.fetch(method, path, { body: body === undefined ? undefined : JSON.stringify(body), ...options });
    return { ...answer, json: JSON.parse(answer.text) };
  };
  return run;
}

// Node.js 18 as Debian 12 ships it (18.20.4) takes an IPv6 address for a host name and so never
// matches it against the certificate's IP addresses. For an address, check those ourselves, the way
// later versions do; names still go through Node's own check.
const ipAddresses = (cert) => (cert.subjectaltname || '').split(', ')
  .filter((name) => name.startsWith('IP Address:')).map((name) => canonicalIP(name.slice(11)));
function canonicalIP(address) {
  if (isIP(address) !== 6) return address;
  const [head, tail = ''] = address.split('::');
  const left = head ? head.split(':') : [];
  const right = address.includes('::') && tail ? tail.split(':') : [];
  const groups = address.includes('::') ? [...left, ...Array(8 - left.length - right.length).fill('0'), ...right] : left;
  return groups.map((group) => parseInt(group, 16).toString(16)).join(':');
}
export function checkIdentity(host, cert) {
  if (!isIP(host)) return checkServerIdentity(host, cert);
  if (ipAddresses(cert).includes(canonicalIP(host))) return undefined;
  return Object.assign(new Error(`IP: ${host} is not in the cert's altnames: ${cert.subjectaltname}`), { code: 'ERR_TLS_CERT_ALTNAME_INVALID' });
}

// One request on a connection of its own. `body` is sent as is; `servername` checks the
// certificate for that name instead of the address connected to.
export function call(base, method, path, { body, ca, servername, chunked = false, headers = {} } = {}) {
  const url = new URL(path, base);
  const secure = url.protocol === 'https:';
  const options = {
    method,
    host: url.hostname.replace(/^\[|\]$/g, ''),
    port: url.port,
    path: url.pathname + url.search,
    agent: false,
    headers: { ...headers },
    ...(secure ? { ca, servername, checkServerIdentity: checkIdentity } : {}),
  };
  if (body !== undefined && !chunked) options.headers['Content-Length'] = Buffer.byteLength(body);
  if (body !== undefined) options.headers['Content-Type'] ??= 'application/json';
  return new Promise((resolve, reject) => {
    const req = (secure ? httpsRequest : httpRequest)(options, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      res.on('error', reject);
    });
    req.setTimeout(15000, () => req.destroy(new Error(`${method} ${path}: no answer within 15 s`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An Ed25519 key pair made by Node's crypto, its public half as 64 lowercase hex characters.
export function newIdentity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return { privateKey, publicKey: raw.toString('hex') };
}

function signHex(identity, message) {
  return sign(null, Buffer.from(message, 'utf8'), identity.privateKey).toString('hex');
}

// The register body the application sends for a challenge, signed over network:genesis:nonce:port.
export function registration(identity, nonce, { port = 17675, network = MANIFEST.network, genesisHash = MANIFEST.genesisHash } = {}) {
  return { nonce, publicKey: identity.publicKey, port, signature: signHex(identity, `${network}:${genesisHash}:${nonce}:${port}`) };
}

export async function challenge(directory) {
  const answer = await directory.json('POST', '/api/nodes/challenge', {});
  if (answer.status !== 200) throw new Error(`challenge answered ${answer.status}: ${answer.text}`);
  return answer.json;
}

// A whole announcement as the application makes it: a challenge, then the signed registration.
export async function announce(directory, identity, fields = {}) {
  const { nonce } = await challenge(directory);
  return directory.json('POST', '/api/nodes/register', registration(identity, nonce, fields));
}

export async function listed(directory) {
  const answer = await directory.json('GET', '/api/nodes');
  if (answer.status !== 200) throw new Error(`node list answered ${answer.status}: ${answer.text}`);
  return answer.json.nodes;
}
