// The directory's other duties: the paths and pages it serves, the switches that let the
// application's tests make it misbehave, its TLS, its limits and its command line.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { connect } from 'node:tls';

import {
  announce, call, challenge, LIMIT, listed, makeCertificates, MANIFEST, MANIFEST_PATH, newIdentity, registration,
  runDirectory, startDirectory,
} from './support.mjs';

const OTHER_GENESIS = 'A'.repeat(64);

describe('the stand-in directory service', { concurrency: true }, () => {
  it('network and genesis switches shape the challenge and what a signature must cover', LIMIT, async (t) => {
    const certificates = makeCertificates(t);
    const cases = [
      { args: [], reply: { network: MANIFEST.network, genesisHash: MANIFEST.genesisHash } },
      { args: ['--network', 'orvek-beta'], reply: { network: 'orvek-beta', genesisHash: MANIFEST.genesisHash } },
      { args: ['--genesis-hash', OTHER_GENESIS], reply: { network: MANIFEST.network, genesisHash: OTHER_GENESIS } },
      { args: ['--omit-network'], reply: { genesisHash: MANIFEST.genesisHash }, signs: { network: MANIFEST.network } },
      { args: ['--omit-genesis-hash'], reply: { network: MANIFEST.network }, signs: { genesisHash: MANIFEST.genesisHash } },
    ];
    await Promise.all(cases.map(async ({ args, reply, signs }) => {
      const label = args.join(' ') || 'no switches';
      const directory = await startDirectory(t, { certificates, args });
      const { nonce, ...rest } = await challenge(directory);
      assert.match(nonce, /^[0-9a-f]{64}$/, label);
      assert.deepEqual(rest, reply, label);

      // The directory checks the signature against what it serves, omitted or not.
      const served = { network: MANIFEST.network, genesisHash: MANIFEST.genesisHash, ...reply, ...signs };
      const servedChanged = served.network !== MANIFEST.network || served.genesisHash !== MANIFEST.genesisHash;
      const asManifest = await directory.json('POST', '/api/nodes/register', registration(newIdentity(), nonce));
      assert.equal(asManifest.status, servedChanged ? 403 : 200, `${label}: signed for the manifest`);
      if (servedChanged) {
        const asServed = await announce(directory, newIdentity(), served);
        assert.equal(asServed.status, 200, `${label}: signed for what was served`);
      }
    }));

    const numeric = await startDirectory(t, { certificates, args: ['--nonce-as-number'] });
    assert.equal(typeof (await challenge(numeric)).nonce, 'number');
  });

  it('status, reply and delay switches, on the command line and through /_test/settings', LIMIT, async (t) => {
    const directory = await startDirectory(t, {
      certificates: makeCertificates(t),
      args: ['--test', '--status', '/api/nodes/challenge=500', '--reply', '/api/nodes={"nodes":{}}'],
    });
    const failed = await directory.json('POST', '/api/nodes/challenge', {});
    assert.equal(failed.status, 500);
    assert.equal(typeof failed.json.error, 'string');
    assert.equal((await directory.fetch('GET', '/api/nodes')).text, '{"nodes":{}}');

    const changed = await directory.json('POST', '/_test/settings', {
      status: { '/api/nodes/challenge': null, '/api/nodes/register': 503 },
      reply: { '/api/nodes': null },
      delayMs: { '/api/nodes/challenge': 3000 },
      network: 'orvek-gamma',
    });
    assert.equal(changed.status, 200, changed.text);

    const started = Date.now();
    let answered = false;
    const pending = challenge(directory).finally(() => { answered = true; });
    // While the answer is held back, the test hook already shows the request as unanswered.
    let seen;
    while (!seen && !answered) {
      const { json } = await directory.json('GET', '/_test/requests');
      seen = json.requests.find((r) => r.path === '/api/nodes/challenge' && r.status === null);
    }
    assert.ok(seen, 'the delayed challenge is visible before it is answered');
    assert.equal(seen.body, '{}');
    const delayed = await pending;
    assert.ok(Date.now() - started >= 2900, 'answered after the delay');
    assert.equal(delayed.network, 'orvek-gamma');

    const body = registration(newIdentity(), delayed.nonce, { network: 'orvek-gamma' });
    const refused = await directory.json('POST', '/api/nodes/register', body);
    assert.equal(refused.status, 503);
    assert.deepEqual(await listed(directory), []);

    const { json } = await directory.json('GET', '/_test/requests');
    assert.deepEqual(json.requests.map((r) => [r.method, r.path, r.status]), [
      ['POST', '/api/nodes/challenge', 500],
      ['GET', '/api/nodes', 200],
      ['POST', '/api/nodes/challenge', 200],
      ['POST', '/api/nodes/register', 503],
      ['GET', '/api/nodes', 200],
    ]);
    assert.deepEqual(JSON.parse(json.requests[3].body).port, 17675, 'the register body as it arrived');

    const bad = await directory.json('POST', '/_test/settings', { status: { '/api/nodes': 200 }, network: 'not applied' });
    assert.equal(bad.status, 400);
    assert.equal((await directory.json('GET', '/_test/settings')).json.network, 'orvek-gamma', 'a refused change changes nothing');
    assert.equal((await directory.json('DELETE', '/_test/requests')).status, 200);
    assert.deepEqual((await directory.json('GET', '/_test/requests')).json.requests, []);
  });

  it('serves the wallet page at /login, 404 for anything else, and outlives a malformed request', LIMIT, async (t) => {
    const certificates = makeCertificates(t);
    const plain = await startDirectory(t, { certificates });
    const page = await plain.fetch('GET', '/login');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.text, /Orvek web wallet \(stand-in\)/);
    const cases = [
      ['POST', '/login'], ['GET', '/api/nodes/challenge'], ['GET', '/api/nodes/register'], ['POST', '/api/nodes'],
      ['GET', '/'], ['GET', '/api/nodes/'], ['GET', '/_test/requests'], ['DELETE', '/api/nodes'],
    ];
    for (const [method, path] of cases) {
      const answer = await plain.fetch(method, path);
      assert.equal(answer.status, 404, `${method} ${path} without --test`);
    }

    // A request target that no URL parser accepts is refused, and the service carries on.
    const head = await new Promise((resolve, reject) => {
      const socket = connect({ host: '::1', port: plain.port, ca: certificates.ca, servername: 'localhost' }, () => {
        socket.end('GET http://[ HTTP/1.1\r\nHost: localhost\r\n\r\n');
      });
      let text = '';
      socket.setEncoding('utf8').on('data', (chunk) => { text += chunk; });
      socket.on('end', () => resolve(text.split('\r\n')[0]));
      socket.on('error', reject);
    });
    assert.equal(head, 'HTTP/1.1 400 Bad Request');
    assert.equal((await plain.fetch('GET', '/api/nodes')).status, 200);
  });

  it('speaks HTTPS that verifies against the throwaway CA only, for ::1 and localhost', LIMIT, async (t) => {
    const certificates = makeCertificates(t);
    const directory = await startDirectory(t, { certificates });
    assert.match(directory.url, /^https:/);
    assert.equal((await call(directory.url, 'GET', '/api/nodes', { ca: certificates.ca })).status, 200);
    assert.equal((await call(directory.url, 'GET', '/api/nodes', { ca: certificates.ca, servername: 'localhost' })).status, 200);
    await assert.rejects(call(directory.url, 'GET', '/api/nodes', { ca: makeCertificates(t).ca }), /certificate/i);
    await assert.rejects(call(directory.url, 'GET', '/api/nodes', { ca: certificates.ca, servername: 'example.org' }), /altnames|example\.org/i);
  });

  it('refuses request bodies over 64 KiB, announced or streamed', LIMIT, async (t) => {
    const directory = await startDirectory(t, { certificates: makeCertificates(t) });
    const big = JSON.stringify({ padding: 'x'.repeat(70 * 1024) });
    const announced = await directory.fetch('POST', '/api/nodes/challenge', { body: big });
    assert.equal(announced.status, 413);
    const streamed = await directory.fetch('POST', '/api/nodes/register', { body: big, chunked: true });
    assert.equal(streamed.status, 413);
    // Just under the limit is an ordinary, if odd, challenge request.
    const under = await directory.fetch('POST', '/api/nodes/challenge', { body: JSON.stringify({ padding: 'x'.repeat(60 * 1024) }) });
    assert.equal(under.status, 200);
    assert.equal((await listed(directory)).length, 0);
  });

  it('plain HTTP on the loopback for quick local use', LIMIT, async (t) => {
    const directory = await startDirectory(t, { args: [] });
    assert.match(directory.url, /^http:\/\/\[::1\]:\d+$/);
    assert.equal((await announce(directory, newIdentity())).status, 200);
    assert.equal((await listed(directory)).length, 1);
  });

  it('refuses a command line it cannot serve, with status 2 and a reason', LIMIT, async (t) => {
    const certificates = makeCertificates(t);
    const tls = ['--cert', certificates.cert, '--key', certificates.key];
    const cases = [
      { args: ['--http', '--host', '0.0.0.0'], says: /loopback/ },
      { args: ['--http', '--host', '::'], says: /loopback/ },
      { args: [], says: /--cert and --key/ },
      { args: [...tls, '--bogus'], says: /unknown argument --bogus/ },
      { args: [...tls, '--status', '/nowhere=500'], says: /unknown path \/nowhere/ },
      { args: [...tls, '--status', '/api/nodes=200'], says: /--status/ },
      { args: [...tls, '--port', '70000'], says: /--port/ },
      { args: [...tls, '--cert', '/nonexistent.pem'], says: /certificate/ },
      { args: [...tls, '--manifest', '/nonexistent.json'], says: /manifest/ },
    ];
    await Promise.all(cases.map(async ({ args, says }) => {
      const run = await runDirectory(t, ['--port', '0', '--manifest', MANIFEST_PATH, ...args]);
      const label = args.join(' ');
      assert.deepEqual(run.ended, { code: 2, signal: null }, `${label}: ${run.stdout}${run.stderr}`);
      assert.match(run.stderr, says, label);
      assert.doesNotMatch(run.stdout, /listening/, label);
    }));
  });
});
