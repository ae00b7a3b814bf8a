#!/usr/bin/env node
// Stand-in update feed: serves releases made by packaging/release over HTTPS on the loopback.
//
//   node orvek-update-feed.mjs --release DIR [--release DIR …] --cert server.pem --key server-key.pem [--port 0]
//   node orvek-update-feed.mjs --tree TREE --version 0.2.0 [--version 0.3.0 …] [--base TREE --base-version 0.1.0]
//        --signing-key FILE --build-dir BUILD --cert server.pem --key server-key.pem [--port 0]
//
// A release folder is what `packaging/release --pack` (or a release run, per architecture) writes:
// feed.json, the archive it names and the deltas it names. With --tree, each version is TREE with
// lib/orvek-menu-node/release-version set to that version, packed and signed by packaging/release
// with the release key in --signing-key (made there when the file does not exist), and checked by
// BUILD's orvek-release-check, as any release is. /feed.json names the newest; /VERSION/feed.json
// names that version; each archive and delta is served under its own file name, and the addresses in
// a feed are rewritten to this server (the signatures cover versions, sizes and SHA-256s, not
// addresses). The versions are packed into one folder, oldest first (--base, when given, before
// them), so that each comes with deltas from the ones before it, as a release run makes them.
// The first lines on stdout are "public key HEX" (--tree only) and "listening on https://[::1]:PORT".
// Node.js 18 or later, standard library only, and packaging/release's tools.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const releaseTool = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../packaging/release');

const args = { version: [], release: [] };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1];
  if (value === undefined) throw new Error(`--${name} needs a value`);
  if (name === 'version' || name === 'release') args[name].push(value); else args[name] = value;
}
const usage = (why) => { console.error(`usage: ${why}`); process.exit(2); };
for (const needed of ['cert', 'key']) if (!args[needed]) usage(`missing --${needed}`);
if (args.tree) {
  for (const needed of ['signing-key', 'build-dir']) if (!args[needed]) usage(`--tree needs --${needed}`);
  if (args.version.length === 0) usage('--tree needs at least one --version');
} else if (args.release.length === 0) {
  usage('--release DIR, or --tree TREE with --version');
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvek-update-feed-'));
const cleanUp = () => fs.rmSync(work, { recursive: true, force: true });
// Quiet unless it fails, so that this server's first lines stay the two it promises.
const tool = (...toolArgs) => {
  try {
    return execFileSync(releaseTool, toolArgs, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    console.error(`packaging/release ${toolArgs.join(' ')} failed:\n${error.stdout || ''}${error.stderr || ''}`);
    cleanUp();
    process.exit(1);
  }
};

// Each release is a feed file and the folder its archive and deltas are in.
const published = args.release.map((folder) => ({ feedFile: path.join(folder, 'feed.json'), folder }));
let publicKey;
if (args.tree) {
  if (!fs.existsSync(args['signing-key'])) tool('--new-key', args['signing-key']);
  publicKey = tool('--public-key', args['signing-key']).trim();
  // All into one folder, oldest first, so that each release has deltas from the ones before it, as
  // a release run makes them; the base, if given, is the installed release they start from.
  const out = path.join(work, 'release');
  const versions = args.version.map((version) => ({ version, tree: args.tree }));
  if (args.base) versions.unshift({ version: args['base-version'] || '0.1.0', tree: args.base });
  for (const { version, tree } of versions) {
    const copy = path.join(work, version, 'tree');
    fs.cpSync(tree, copy, { recursive: true, verbatimSymlinks: true });
    fs.writeFileSync(path.join(copy, 'lib/orvek-menu-node/release-version'), version + '\n');
    tool('--pack', copy, '--version', version, '--key', args['signing-key'], '--output', out,
         '--build-dir', args['build-dir'], '--base-url', 'https://[::1]');
    fs.rmSync(copy, { recursive: true, force: true });
    const feedFile = path.join(work, version, 'feed.json');
    fs.copyFileSync(path.join(out, 'feed.json'), feedFile);
    published.push({ feedFile, folder: out });
  }
}

const releases = new Map();
const archives = new Map();
for (const { feedFile, folder } of published) {
  const feed = JSON.parse(fs.readFileSync(feedFile, 'utf8'));
  const name = path.basename(new URL(feed.url).pathname);
  releases.set(feed.version, { feed, name });
  archives.set(name, path.join(folder, name));
  for (const delta of feed.deltas || []) {
    const deltaName = path.basename(new URL(delta.url).pathname);
    archives.set(deltaName, path.join(folder, deltaName));
  }
}
const compare = (a, b) => {
  const x = a.split('.').map(Number), y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  return 0;
};
const newest = [...releases.keys()].sort(compare).at(-1);

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const base = `https://${req.headers.host}`;
  const feed = (version) => {
    const r = releases.get(version);
    const deltas = (r.feed.deltas || []).map((d) => ({ ...d, url: `${base}/${path.basename(new URL(d.url).pathname)}` }));
    return JSON.stringify({ ...r.feed, url: `${base}/${r.name}`, deltas });
  };
  const path_ = req.url.split('?')[0];
  const perVersion = path_.match(/^\/([0-9.]+)\/feed\.json$/);
  const archive = archives.get(path_.slice(1));
  let status = 200;
  if (req.method !== 'GET') status = 405;
  else if (path_ === '/feed.json') res.writeHead(200, { 'content-type': 'application/json' }).end(feed(newest));
  else if (perVersion && releases.has(perVersion[1])) res.writeHead(200, { 'content-type': 'application/json' }).end(feed(perVersion[1]));
  else if (archive) {
    const type = archive.endsWith('.zst') ? 'application/zstd' : 'application/octet-stream';
    res.writeHead(200, { 'content-type': type, 'content-length': fs.statSync(archive).size });
    fs.createReadStream(archive).pipe(res);
  } else status = 404;
  if (status !== 200) res.writeHead(status).end();
  res.on('finish', () => console.log(`${req.method} ${path_} ${status}`));
});
server.listen(Number(args.port || 0), '::1', () => {
  if (publicKey) console.log(`public key ${publicKey}`);
  console.log(`listening on https://[::1]:${server.address().port}`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { server.close(); cleanUp(); process.exit(0); });
