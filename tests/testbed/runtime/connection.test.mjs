// The runtime's one job as the application sees it: hold a direct connection to the node's peering
// port and say so, truthfully and freshly, in p2p-status.json.

import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import {
  exitWithin, LIMIT, folderEntries, logLines, readStatus, sleep, startListener, startRuntime, STATUS_FILE, tempDir,
  unreachableText, unusedPort, waitFor,
} from './support.mjs';

// The runtime tries 127.0.0.1 before ::1, so the port must stay free on 127.0.0.1 while the test runs.
// A port that the kernel picked for ::1 may be handed out on 127.0.0.1 to a test running beside this
// one, and the runtime would then be connected to that test's listener; a port below the kernel's
// range for automatic ports is never handed out so.
async function startIpv6OnlyListener(t) {
  const lowest = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  const band = Math.min(10000, lowest - 1024);
  for (;;) {
    const port = lowest - 1 - Math.floor(Math.random() * band);
    try {
      await (await startListener(t, { host: '127.0.0.1', port })).close();
      return await startListener(t, { host: '::1', port });
    } catch (error) {
      if (error.code !== 'EADDRINUSE') throw error;
    }
  }
}

describe('the stand-in runtime and the node', { concurrency: true }, () => {
  it('reports a live direct connection, keeps the file fresh and ends with status 0 on SIGTERM', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    const runtime = startRuntime(t, { data, port: node.port });

    const status = await waitFor(() => readStatus(data)?.connected === 1 && readStatus(data), 'a connected status');
    assert.deepEqual({ ...status, updated: 0 }, {
      updated: 0, connected: 1, direct: 1, relayed: 0, knownNodes: 1, relayReservations: 0, error: '',
    });
    assert.ok(Math.abs(Date.now() - status.updated) < 5000, `"updated" ${status.updated} is not now`);
    await waitFor(() => node.sockets.size === 1, 'the node to see the connection', 10000);
    assert.equal(statSync(join(data, STATUS_FILE)).mode & 0o777, 0o600);

    // Nothing changes, yet the file is rewritten, well inside the application's 60-second limit.
    const rewritten = await waitFor(() => {
      const now = readStatus(data);
      return now.updated > status.updated && now;
    }, 'a rewrite with a newer time stamp', 15000);
    assert.ok(rewritten.updated - status.updated < 15000, 'rewritten every few seconds');
    assert.equal(rewritten.connected, 1);
    assert.equal(node.sockets.size, 1, 'exactly one connection to the node');
    assert.deepEqual(folderEntries(data), [STATUS_FILE], 'nothing else in the data folder');

    runtime.child.kill('SIGTERM');
    assert.deepEqual(await exitWithin(runtime, 20000, 'after SIGTERM'), { code: 0, signal: null });
    const last = readStatus(data);
    assert.equal(last.connected, 0, 'the last word is that no connection is held');
    assert.equal(last.error, '');
    assert.deepEqual(folderEntries(data), [STATUS_FILE]);
    assert.match(runtime.stdout, /connected to the local node at 127\.0\.0\.1:\d+/);
    assert.equal(runtime.stderr, '');
  });

  it('losing the node gives the error sentence, once in the log, and the runtime reconnects when it returns', LIMIT, async (t) => {
    const data = tempDir(t);
    let node = await startListener(t);
    const { port } = node;
    const runtime = startRuntime(t, { data, port });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');

    await node.close();
    const lost = await waitFor(() => readStatus(data)?.connected === 0 && readStatus(data), 'a disconnected status');
    assert.equal(lost.direct, 0);
    assert.equal(lost.error, unreachableText(port));
    // Several failed retries, each of them not worth a line in a log that is never rotated.
    await sleep(3500);

    node = await startListener(t, { port });
    const back = await waitFor(() => readStatus(data)?.connected === 1 && readStatus(data), 'a reconnection', 20000);
    assert.equal(back.error, '');
    await waitFor(() => node.sockets.size === 1, 'the node to see the connection', 10000);

    const lines = logLines(runtime).map((line) => line.replace(/^\S+ /, ''));
    assert.equal(lines.length, 4, `one line per change, got:\n${runtime.stdout}`);
    assert.match(lines[0], /^stand-in connectivity runtime started/);
    assert.match(lines[1], /^connected to the local node/);
    assert.match(lines[2], /^lost the connection to the local node/);
    assert.match(lines[3], /^connected to the local node/);
  });

  it('reaches a node that listens on the IPv6 loopback only', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startIpv6OnlyListener(t);
    const runtime = startRuntime(t, { data, port: node.port });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');
    await waitFor(() => node.sockets.size === 1, 'the node to see the connection', 10000);
    assert.match(runtime.stdout, new RegExp(`connected to the local node at \\[::1\\]:${node.port}`));
  });

  it('a node that is not there: not connected, the error sentence, no known nodes', LIMIT, async (t) => {
    const data = tempDir(t);
    const port = await unusedPort(t);
    startRuntime(t, { data, port });
    const status = await waitFor(() => readStatus(data), 'a status file');
    assert.deepEqual({ ...status, updated: 0 }, {
      updated: 0, connected: 0, direct: 0, relayed: 0, knownNodes: 0, relayReservations: 0, error: unreachableText(port),
    });
  });

  it('SIGINT ends it with status 0 as well', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    const runtime = startRuntime(t, { data, port: node.port });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');
    runtime.child.kill('SIGINT');
    assert.deepEqual(await exitWithin(runtime, 20000, 'after SIGINT'), { code: 0, signal: null });
    await waitFor(() => node.sockets.size === 0, 'the connection to be closed', 10000);
  });
});
