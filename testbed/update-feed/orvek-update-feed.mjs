#!/usr/bin/env node
// Stand-in update feed: serves signed releases of an installed tree over HTTPS on the loopback.
//
//   node orvek-update-feed.mjs --tree TREE --version 0.2.0 [--version 0.3.0 …]
//        --cert server.pem --key server-key.pem --signing-key FILE [--port 0]
//
// Each version is TREE with lib/orvek-menu-node/release-version set to that version, packed as an
// uncompressed ustar archive. /feed.json names the newest; /VERSION/feed.json names that version.
// The release key is a throwaway Ed25519 key: its 32-byte seed is read from --signing-key, or made
// and written there (mode 0600) when the file does not exist. The first lines on stdout are
// "public key HEX" (build the application with -DORVEK_UPDATE_PUBLIC_KEY=HEX) and
// "listening on https://[::1]:PORT". Node.js 18 or later, standard library only, and tar.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

const args = { version: [] };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1];
  if (value === undefined) throw new Error(`--${name} needs a value`);
  if (name === 'version') args.version.push(value); else args[name] = value;
}
for (const needed of ['tree', 'cert', 'key', 'signing-key']) {
  if (!args[needed]) { console.error(`usage: missing --${needed}`); process.exit(2); }
}
if (args.version.length === 0) { console.error('usage: at least one --version'); process.exit(2); }

// PKCS#8 and SPKI wrappers of a raw Ed25519 seed and public key (RFC 8410).
const pkcs8Prefix = Buffer.from('302e020100300506032b657004220420', 'hex');
let seed;
if (fs.existsSync(args['signing-key'])) {
  seed = Buffer.from(fs.readFileSync(args['signing-key'], 'utf8').trim(), 'hex');
} else {
  seed = crypto.randomBytes(32);
  fs.writeFileSync(args['signing-key'], seed.toString('hex') + '\n', { mode: 0o600 });
}
const privateKey = crypto.createPrivateKey({ key: Buffer.concat([pkcs8Prefix, seed]), format: 'der', type: 'pkcs8' });
const publicRaw = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvek-update-feed-'));
const cleanUp = () => fs.rmSync(work, { recursive: true, force: true });
const releases = new Map();
for (const version of args.version) {
  const copy = path.join(work, version);
  fs.cpSync(args.tree, copy, { recursive: true, verbatimSymlinks: true });
  fs.writeFileSync(path.join(copy, 'lib/orvek-menu-node/release-version'), version + '\n');
  const archive = path.join(work, `${version}.tar`);
  execFileSync('tar', ['--format=ustar', '--owner=0', '--group=0', '-C', copy, '-cf', archive, '.']);
  const bytes = fs.readFileSync(archive);
  const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
  const statement = `orvek-menu-node release\nversion ${version}\nsize ${bytes.length}\nsha256 ${sha256}\n`;
  const signature = crypto.sign(null, Buffer.from(statement), privateKey).toString('hex');
  releases.set(version, { bytes, sha256, signature });
}
const newest = [...releases.keys()].sort((a, b) => {
  const x = a.split('.').map(Number), y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  return 0;
}).at(-1);

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const base = `https://${req.headers.host}`;
  const feed = (version) => {
    const r = releases.get(version);
    return JSON.stringify({ version, url: `${base}/orvek-menu-node-${version}.tar`, size: r.bytes.length,
                            sha256: r.sha256, signature: r.signature });
  };
  let status = 200, body, type = 'application/json';
  const path_ = req.url.split('?')[0];
  const perVersion = path_.match(/^\/([0-9.]+)\/feed\.json$/);
  const archive = path_.match(/^\/orvek-menu-node-([0-9.]+)\.tar$/);
  if (req.method !== 'GET') status = 405;
  else if (path_ === '/feed.json') body = feed(newest);
  else if (perVersion && releases.has(perVersion[1])) body = feed(perVersion[1]);
  else if (archive && releases.has(archive[1])) { body = releases.get(archive[1]).bytes; type = 'application/x-tar'; }
  else status = 404;
  res.writeHead(status, { 'content-type': type });
  res.end(body);
  console.log(`${req.method} ${path_} ${status}`);
});
server.listen(Number(args.port || 0), '::1', () => {
  console.log(`public key ${publicRaw.toString('hex')}`);
  console.log(`listening on https://[::1]:${server.address().port}`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { server.close(); cleanUp(); process.exit(0); });
