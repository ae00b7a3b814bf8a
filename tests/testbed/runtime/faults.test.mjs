// The fault switches exist so that the application's tests can see a runtime misbehave; each one
// has to produce exactly the misbehaviour it names and nothing else.

import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import {
  exitWithin, LIMIT, folderEntries, readStatus, readStatusText, sleep, startListener, startRuntime, STATUS_FILE, tempDir,
  waitFor,
} from './support.mjs';

describe('fault switches of the stand-in runtime', { concurrency: true }, () => {
  it('ORVEK_RUNTIME_EXIT_AT_ONCE exits with the given status before writing anything', LIMIT, async (t) => {
    const node = await startListener(t);
    await Promise.all(['0', '3', '255'].map(async (status) => {
      const data = tempDir(t);
      const run = startRuntime(t, { data, port: node.port, extra: { ORVEK_RUNTIME_EXIT_AT_ONCE: status } });
      assert.deepEqual(await exitWithin(run, 20000, `exit at once ${status}`), { code: Number(status), signal: null });
      assert.deepEqual(folderEntries(data), [], `status ${status}: no status file`);
    }));
    assert.equal(node.sockets.size, 0, 'never connected to the node');
  });

  it('ORVEK_RUNTIME_IGNORE_SIGTERM survives SIGTERM and keeps working; SIGINT still ends it', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    const runtime = startRuntime(t, { data, port: node.port, extra: { ORVEK_RUNTIME_IGNORE_SIGTERM: '1' } });
    const before = await waitFor(() => readStatus(data)?.connected === 1 && readStatus(data), 'a connected status');

    runtime.child.kill('SIGTERM');
    await waitFor(() => runtime.stdout.includes('SIGTERM ignored'), 'the ignored SIGTERM in the log', 10000);
    const after = await waitFor(() => readStatus(data).updated > before.updated && readStatus(data), 'a later rewrite', 15000);
    assert.equal(runtime.ended, null, 'still running after SIGTERM');
    assert.equal(after.connected, 1);
    assert.equal(node.sockets.size, 1);

    runtime.child.kill('SIGINT');
    assert.deepEqual(await exitWithin(runtime, 20000, 'after SIGINT'), { code: 0, signal: null });
  });

  it('ORVEK_RUNTIME_STOP_DELAY_MS ends cleanly that long after SIGTERM, and a second SIGTERM changes nothing', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    const runtime = startRuntime(t, { data, port: node.port, extra: { ORVEK_RUNTIME_STOP_DELAY_MS: '1500' } });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');

    runtime.child.kill('SIGTERM');
    await waitFor(() => runtime.stdout.includes('stopping on SIGTERM, in 1500 ms'), 'the delayed stop in the log');
    runtime.child.kill('SIGTERM');
    assert.deepEqual(await exitWithin(runtime, 20000, 'after SIGTERM'), { code: 0, signal: null });
    assert.match(runtime.stdout, /stopped on SIGTERM\n$/);
    assert.equal(readStatus(data).connected, 0);
  });

  it('ORVEK_RUNTIME_FREEZE_STATUS writes the file once and then leaves it alone, whatever happens', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    const runtime = startRuntime(t, { data, port: node.port, extra: { ORVEK_RUNTIME_FREEZE_STATUS: '1' } });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');
    const frozen = readStatusText(data);

    await node.close();
    await waitFor(() => runtime.stdout.includes('lost the connection'), 'the runtime to notice the lost node');
    await sleep(6000); // past a heartbeat
    assert.equal(readStatusText(data), frozen, 'neither the change nor the heartbeat was written');

    runtime.child.kill('SIGTERM');
    assert.deepEqual(await exitWithin(runtime, 20000, 'after SIGTERM'), { code: 0, signal: null });
    assert.equal(readStatusText(data), frozen, 'nor the stop');
  });

  it('ORVEK_RUNTIME_MALFORMED_STATUS writes a file no JSON reader accepts, and keeps rewriting it', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    startRuntime(t, { data, port: node.port, extra: { ORVEK_RUNTIME_MALFORMED_STATUS: '1' } });
    const first = await waitFor(() => readStatusText(data), 'a status file');
    assert.throws(() => JSON.parse(first), SyntaxError);
    assert.equal(statSync(join(data, STATUS_FILE)).mode & 0o777, 0o600);
    await waitFor(() => node.sockets.size === 1, 'the connection, unaffected', 10000);

    const later = await waitFor(() => readStatusText(data) !== first && readStatusText(data), 'a rewrite', 15000);
    assert.throws(() => JSON.parse(later), SyntaxError);
    assert.deepEqual(folderEntries(data), [STATUS_FILE]);
  });
});
