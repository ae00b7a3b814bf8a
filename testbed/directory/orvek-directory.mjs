#!/usr/bin/env node
// Stand-in directory service, for development and tests. See README.md beside this file.
//
// The first line on standard output is "listening on <base URL>", so that a caller that passed
// --port 0 learns the port the system chose. After it comes one line per request.

import { readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Registry } from './registry.mjs';
import { applySettings, createHandler, initialSettings } from './service.mjs';

const DEFAULT_MANIFEST = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'resources', 'orvek-alpha.json');

const USAGE = `usage: orvek-directory.mjs [options]
  --host ADDRESS           address to listen on (default ::1)
  --port N                 port to listen on (default 0: any free port)
  --cert FILE, --key FILE  PEM certificate chain and key (or ORVEK_DIRECTORY_CERT / ORVEK_DIRECTORY_KEY)
  --http                   plain HTTP instead of HTTPS; only on a loopback address
  --manifest FILE          network and genesisHash to serve (default: the source tree's resources/orvek-alpha.json)
  --state FILE             keep the registered nodes in FILE across restarts
  --test                   enable GET/DELETE /_test/requests and GET/POST /_test/settings
 faults, for tests of the application's failure paths:
  --network TEXT           serve this network instead of the manifest's
  --genesis-hash TEXT      serve this genesis hash instead of the manifest's
  --omit-network           leave "network" out of challenge replies
  --omit-genesis-hash      leave "genesisHash" out of challenge replies
  --nonce-as-number        give the challenge nonce as a JSON number
  --status PATH=CODE       answer PATH with HTTP status CODE (400-599) and {"error": ...}
  --reply PATH=TEXT        answer PATH with status 200 and exactly TEXT as the body
  --delay PATH=MS          wait MS milliseconds before answering PATH
  --nonce-lifetime-ms MS   how long a challenge stays usable (default 300000)
  --listing-lifetime-ms MS how long a registered node stays listed (default 900000)
PATH is one of /api/nodes, /api/nodes/challenge, /api/nodes/register, /login.`;

function usageError(line) {
  process.stderr.write(`orvek-directory: ${line}\n${USAGE}\n`);
  process.exit(2);
}

function parseArguments(argv) {
  const options = {
    host: '::1', port: 0, cert: process.env.ORVEK_DIRECTORY_CERT ?? '', key: process.env.ORVEK_DIRECTORY_KEY ?? '',
    http: false, manifest: DEFAULT_MANIFEST, state: '', test: false,
    nonceLifetimeMs: 300000, listingLifetimeMs: 900000, faults: {},
  };
  const flags = {
    '--http': () => { options.http = true; },
    '--test': () => { options.test = true; },
    '--omit-network': () => { options.faults.omitNetwork = true; },
    '--omit-genesis-hash': () => { options.faults.omitGenesisHash = true; },
    '--nonce-as-number': () => { options.faults.nonceAsNumber = true; },
  };
  const number = (name, text, low, high) => {
    if (!/^[0-9]+$/.test(text) || Number(text) < low || Number(text) > high) usageError(`bad value for ${name}: ${text}`);
    return Number(text);
  };
  const perPath = (name, text, convert) => {
    const at = text.indexOf('=');
    if (at <= 0) usageError(`${name} needs PATH=VALUE, got ${text}`);
    const table = (options.faults[name] ??= {});
    table[text.slice(0, at)] = convert(text.slice(at + 1));
  };
  const valued = {
    '--host': (v) => { options.host = v; },
    '--port': (v) => { options.port = number('--port', v, 0, 65535); },
    '--cert': (v) => { options.cert = v; },
    '--key': (v) => { options.key = v; },
    '--manifest': (v) => { options.manifest = v; },
    '--state': (v) => { options.state = v; },
    '--network': (v) => { options.faults.network = v; },
    '--genesis-hash': (v) => { options.faults.genesisHash = v; },
    '--status': (v) => perPath('status', v, (code) => number('--status', code, 400, 599)),
    '--reply': (v) => perPath('reply', v, (text) => text),
    '--delay': (v) => perPath('delayMs', v, (ms) => number('--delay', ms, 0, 120000)),
    '--nonce-lifetime-ms': (v) => { options.nonceLifetimeMs = number('--nonce-lifetime-ms', v, 1, 86400000); },
    '--listing-lifetime-ms': (v) => { options.listingLifetimeMs = number('--listing-lifetime-ms', v, 1, 86400000); },
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(`${USAGE}\n`);
      process.exit(0);
    }
    if (flags[arg]) {
      flags[arg]();
    } else if (valued[arg]) {
      if (i + 1 >= argv.length) usageError(`${arg} needs a value`);
      valued[arg](argv[++i]);
    } else {
      usageError(`unknown argument ${arg}`);
    }
  }
  return options;
}

function isLoopback(host) {
  return host === '::1' || host === 'localhost' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

function readManifest(path) {
  let manifest;
  try {
    manifest = JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    usageError(`cannot read the manifest ${path}: ${err.message}`);
  }
  return {
    network: typeof manifest?.network === 'string' ? manifest.network : '',
    genesisHash: typeof manifest?.genesisHash === 'string' ? manifest.genesisHash : '',
  };
}

const options = parseArguments(process.argv.slice(2));
if (options.http && !isLoopback(options.host)) usageError('--http serves only a loopback address (::1, 127.0.0.1, localhost)');
if (!options.http && (!options.cert || !options.key)) usageError('HTTPS needs --cert and --key (or --http on the loopback)');

const settings = initialSettings();
const served = readManifest(options.manifest);
try {
  applySettings(settings, { ...served, ...options.faults });
} catch (err) {
  usageError(err.message);
}
if (settings.network === '' || settings.genesisHash === '') {
  usageError(`no network or genesisHash to serve: ${options.manifest} lacks them and no --network/--genesis-hash was given`);
}

const log = (line) => process.stdout.write(`${new Date().toISOString()} ${line}\n`);
let registry;
try {
  registry = new Registry({
    nonceLifetimeMs: options.nonceLifetimeMs,
    listingLifetimeMs: options.listingLifetimeMs,
    statePath: options.state,
  });
} catch (err) {
  usageError(err.message);
}
const handler = createHandler({ registry, settings, testHooks: options.test, log });

let server;
if (options.http) {
  server = createHttpServer(handler);
} else {
  let tls;
  try {
    tls = { cert: readFileSync(options.cert), key: readFileSync(options.key) };
  } catch (err) {
    usageError(`cannot read the certificate or key: ${err.message}`);
  }
  server = createHttpsServer(tls, handler);
}
// A client that stalls while sending its request must not hold a connection for long.
server.headersTimeout = 10000;
server.requestTimeout = 15000;
server.on('clientError', (err, socket) => socket.destroy());

server.on('error', (err) => {
  process.stderr.write(`orvek-directory: cannot listen on ${options.host} port ${options.port}: ${err.message}\n`);
  process.exit(1);
});
server.listen(options.port, options.host, () => {
  const { address, port } = server.address();
  const host = address.includes(':') ? `[${address}]` : address;
  process.stdout.write(`listening on ${options.http ? 'http' : 'https'}://${host}:${port}\n`);
  log(`serving network ${settings.network}, genesis ${settings.genesisHash}${options.test ? ', test hooks on' : ''}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    log(`stopped on ${signal}`);
    process.exit(0);
  });
}
