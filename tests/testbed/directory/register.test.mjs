// Registration is the directory's one security promise: only the holder of a key, answering a
// fresh challenge of this directory once, gets that key listed.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import {
  announce, challenge, LIMIT, listed, makeCertificates, MANIFEST, newIdentity, registration, sleep, startDirectory, tempDir,
} from './support.mjs';

describe('registering with the stand-in directory', { concurrency: true }, () => {
  it('a signed registration over HTTPS gets the node listed, once per key', LIMIT, async (t) => {
    const directory = await startDirectory(t, { certificates: makeCertificates(t) });
    assert.deepEqual(await listed(directory), []);

    const reply = await challenge(directory);
    assert.match(reply.nonce, /^[0-9a-f]{64}$/);
    assert.equal(reply.network, MANIFEST.network);
    assert.equal(reply.genesisHash, MANIFEST.genesisHash);

    const first = newIdentity();
    const accepted = await directory.json('POST', '/api/nodes/register', registration(first, reply.nonce));
    assert.equal(accepted.status, 200, accepted.text);
    assert.equal(typeof accepted.json, 'object');
    const [node, ...others] = await listed(directory);
    assert.deepEqual(others, []);
    assert.equal(node.publicKey, first.publicKey);
    assert.equal(node.port, 17675);
    assert.equal(node.address, '::1');
    assert.ok(Math.abs(Date.parse(node.lastSeen) - Date.now()) < 60000, node.lastSeen);

    // Another key is another node; the same key again is the same node with its latest port.
    const second = newIdentity();
    assert.equal((await announce(directory, second)).status, 200);
    const again = await announce(directory, first, { port: 18675 });
    assert.equal(again.status, 200, again.text);
    const nodes = await listed(directory);
    assert.deepEqual(nodes.map((n) => [n.publicKey, n.port]).sort(), [[first.publicKey, 18675], [second.publicKey, 17675]].sort());

    assert.match(directory.stdout, new RegExp(`POST /api/nodes/register 200 registered publicKey=${first.publicKey} port=17675`));
    assert.ok(!directory.stdout.includes(reply.nonce), 'nonces stay out of the log');
  });

  it('refuses every registration that is malformed, unsigned or signed for something else', LIMIT, async (t) => {
    const directory = await startDirectory(t, { certificates: makeCertificates(t) });
    const node = newIdentity();
    const stranger = newIdentity();
    const signedAs = (nonce, fields) => registration(node, nonce, fields);
    const cases = [
      ['port as a JSON string', 400, (n) => ({ ...signedAs(n), port: '17675' })],
      ['port 0', 400, (n) => signedAs(n, { port: 0 })],
      ['port 65536', 400, (n) => signedAs(n, { port: 65536 })],
      ['port 1.5', 400, (n) => signedAs(n, { port: 1.5 })],
      ['upper-case publicKey', 400, (n) => ({ ...signedAs(n), publicKey: node.publicKey.toUpperCase() })],
      ['short publicKey', 400, (n) => ({ ...signedAs(n), publicKey: node.publicKey.slice(2) })],
      ['upper-case signature', 400, (n) => { const r = signedAs(n); return { ...r, signature: r.signature.toUpperCase() }; }],
      ['a fifth member', 400, (n) => ({ ...signedAs(n), network: MANIFEST.network })],
      ['no signature', 400, (n) => { const { signature, ...rest } = signedAs(n); return rest; }],
      ['nonce as a number', 400, (n) => ({ ...signedAs(n), nonce: 12345 })],
      ['a nonce this directory never issued', 401, () => signedAs(randomBytes(32).toString('hex'))],
      ['signed over another port', 403, (n) => ({ ...signedAs(n, { port: 17676 }), port: 17675 })],
      ['signed over another network', 403, (n) => signedAs(n, { network: 'orvek-beta' })],
      ['signed over another genesis', 403, (n) => signedAs(n, { genesisHash: MANIFEST.genesisHash.toLowerCase() })],
      ['signed by another key', 403, (n) => ({ ...signedAs(n), signature: registration(stranger, n).signature })],
      ['a signature of zeros', 403, (n) => ({ ...signedAs(n), signature: '0'.repeat(128) })],
      ['a JSON array', 400, (n) => [signedAs(n)]],
    ];
    for (const [label, status, body] of cases) {
      const { nonce } = await challenge(directory);
      const answer = await directory.json('POST', '/api/nodes/register', body(nonce));
      assert.equal(answer.status, status, `${label}: ${answer.text}`);
      assert.equal(typeof answer.json.error, 'string', label);
    }
    const notJson = await directory.fetch('POST', '/api/nodes/register', { body: '{"nonce": ' });
    assert.equal(notJson.status, 400);
    assert.deepEqual(await listed(directory), []);
  });

  it('a nonce is spent by the first attempt that names it, good or bad', LIMIT, async (t) => {
    const directory = await startDirectory(t, { certificates: makeCertificates(t) });
    const firstAttempts = [
      ['a good registration', 200, (node, nonce) => registration(node, nonce)],
      ['a wrong signature', 403, (node, nonce) => ({ ...registration(node, nonce), signature: 'a'.repeat(128) })],
      ['the port as a string', 400, (node, nonce) => ({ ...registration(node, nonce), port: '17675' })],
    ];
    for (const [label, status, body] of firstAttempts) {
      const node = newIdentity();
      const { nonce } = await challenge(directory);
      const first = await directory.json('POST', '/api/nodes/register', body(node, nonce));
      assert.equal(first.status, status, `${label}: ${first.text}`);
      const replay = await directory.json('POST', '/api/nodes/register', registration(node, nonce, { port: 17677 }));
      assert.equal(replay.status, 401, `after ${label} the nonce is spent: ${replay.text}`);
      const entry = (await listed(directory)).find((n) => n.publicKey === node.publicKey);
      assert.equal(entry?.port, status === 200 ? 17675 : undefined, label);
    }
  });

  it('nonces expire, and so do listings', LIMIT, async (t) => {
    const certificates = makeCertificates(t);
    const shortNonces = await startDirectory(t, { certificates, args: ['--nonce-lifetime-ms', '300'] });
    const { nonce } = await challenge(shortNonces);
    await sleep(600);
    const late = await shortNonces.json('POST', '/api/nodes/register', registration(newIdentity(), nonce));
    assert.equal(late.status, 401);
    assert.match(late.json.error, /expired/);

    const shortListings = await startDirectory(t, { certificates, args: ['--listing-lifetime-ms', '4000'] });
    assert.equal((await announce(shortListings, newIdentity())).status, 200);
    assert.equal((await listed(shortListings)).length, 1);
    await sleep(4500);
    assert.deepEqual(await listed(shortListings), []);
  });

  it('--state keeps the registered nodes across a restart', LIMIT, async (t) => {
    const certificates = makeCertificates(t);
    const state = join(tempDir(t), 'directory-state.json');
    const node = newIdentity();
    const before = await startDirectory(t, { certificates, args: ['--state', state] });
    assert.equal((await announce(before, node)).status, 200);
    before.child.kill('SIGTERM');
    assert.deepEqual(await before.exited, { code: 0, signal: null });
    assert.equal(statSync(state).mode & 0o777, 0o600);

    const after = await startDirectory(t, { certificates, args: ['--state', state] });
    assert.deepEqual((await listed(after)).map((n) => [n.publicKey, n.port]), [[node.publicKey, 17675]]);
  });
});
