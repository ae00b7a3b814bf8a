// How the runtime comes up: the launcher finds Node.js and becomes it, and a runtime started
// wrongly says why in one line instead of running half-configured.

import assert from 'node:assert/strict';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import {
  environment, exitWithin, LIMIT, folderEntries, readStatus, RUNTIME, SCRIPT, start, startListener, startRuntime, tempDir,
  waitFor,
} from './support.mjs';

const MISSING_NODE = 'orvek-network-runtime: Node.js is not installed; install the nodejs package';

describe('starting the stand-in runtime', { concurrency: true }, () => {
  it('without Node.js prints one clear line and exits with 127', LIMIT, async (t) => {
    const data = tempDir(t);
    const run = start(t, RUNTIME, [SCRIPT], environment({
      ORVEK_APP_DATA: data, ORVEK_NODE_PORT: '17675', ORVEK_NODEJS: join(data, 'no-such-node'),
    }));
    assert.deepEqual(await exitWithin(run, 20000, 'without Node.js'), { code: 127, signal: null });
    const lines = run.stderr.split('\n').filter((line) => line !== '');
    assert.equal(lines.length, 1, run.stderr);
    assert.ok(lines[0].startsWith(MISSING_NODE), lines[0]);
    assert.equal(run.stdout, '');
    assert.deepEqual(folderEntries(data), []);
  });

  it('the launcher becomes Node.js running the script, so the application signals the runtime itself', LIMIT, async (t) => {
    const data = tempDir(t);
    const node = await startListener(t);
    const runtime = startRuntime(t, { data, port: node.port });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');
    const argv = readFileSync(`/proc/${runtime.child.pid}/cmdline`, 'utf8').split('\0').filter((a) => a !== '');
    assert.equal(argv.length, 2, argv.join(' '));
    assert.match(argv[0], /node(js)?$/);
    assert.equal(argv[1], SCRIPT);
  });

  it('ORVEK_NODEJS picks the Node.js to run and gets exactly the script path', LIMIT, async (t) => {
    const data = tempDir(t);
    const tools = tempDir(t);
    const seen = join(tools, 'arguments');
    const wrapper = join(tools, 'node-wrapper');
    writeFileSync(wrapper, `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${seen}'\nexec '${process.execPath}' "$@"\n`);
    chmodSync(wrapper, 0o755);
    const node = await startListener(t);
    startRuntime(t, { data, port: node.port, extra: { ORVEK_NODEJS: wrapper } });
    await waitFor(() => readStatus(data)?.connected === 1, 'a connected status');
    assert.equal(readFileSync(seen, 'utf8'), `1\n${SCRIPT}\n`);
  });

  it('a launcher called with other than one script path refuses with status 2', LIMIT, async (t) => {
    const data = tempDir(t);
    const env = environment({ ORVEK_APP_DATA: data, ORVEK_NODE_PORT: '17675' });
    const cases = [
      { args: [], says: /exactly one argument/ },
      { args: [SCRIPT, SCRIPT], says: /exactly one argument/ },
      { args: [join(data, 'missing.mjs')], says: /no script at/ },
    ];
    for (const { args, says } of cases) {
      const run = start(t, RUNTIME, args, env);
      assert.deepEqual(await exitWithin(run, 20000, args.join(' ')), { code: 2, signal: null }, args.join(' '));
      assert.match(run.stderr, says);
    }
    assert.deepEqual(folderEntries(data), []);
  });

  it('a bad environment ends the runtime with status 2 and a line naming the variable', LIMIT, async (t) => {
    const data = tempDir(t);
    const notAFolder = join(data, 'file');
    writeFileSync(notAFolder, '');
    const cases = [
      { env: { ORVEK_NODE_PORT: '17675' }, says: /ORVEK_APP_DATA is not set/ },
      { env: { ORVEK_APP_DATA: join(data, 'missing'), ORVEK_NODE_PORT: '17675' }, says: /ORVEK_APP_DATA is not a folder/ },
      { env: { ORVEK_APP_DATA: notAFolder, ORVEK_NODE_PORT: '17675' }, says: /ORVEK_APP_DATA is not a folder/ },
      { env: { ORVEK_APP_DATA: data }, says: /ORVEK_NODE_PORT/ },
      ...['0', '65536', '017675', '17675 ', 'port'].map((port) => ({
        env: { ORVEK_APP_DATA: data, ORVEK_NODE_PORT: port }, says: /ORVEK_NODE_PORT/,
      })),
      { env: { ORVEK_APP_DATA: data, ORVEK_NODE_PORT: '17675', ORVEK_RUNTIME_FREEZE: '1' }, says: /unknown fault switch ORVEK_RUNTIME_FREEZE/ },
      { env: { ORVEK_APP_DATA: data, ORVEK_NODE_PORT: '17675', ORVEK_RUNTIME_FREEZE_STATUS: 'yes' }, says: /ORVEK_RUNTIME_FREEZE_STATUS/ },
      { env: { ORVEK_APP_DATA: data, ORVEK_NODE_PORT: '17675', ORVEK_RUNTIME_EXIT_AT_ONCE: '256' }, says: /ORVEK_RUNTIME_EXIT_AT_ONCE/ },
    ];
    await Promise.all(cases.map(async ({ env, says }) => {
      const label = JSON.stringify(env);
      const run = start(t, RUNTIME, [SCRIPT], environment(env));
      assert.deepEqual(await exitWithin(run, 20000, label), { code: 2, signal: null }, label);
      assert.match(run.stderr, says, label);
      assert.equal(run.stderr.split('\n').filter((line) => line !== '').length, 1, label);
    }));
    assert.deepEqual(folderEntries(data), ['file'], 'no status file from a refused start');
  });
});

