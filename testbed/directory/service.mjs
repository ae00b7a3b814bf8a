// The directory's HTTP surface: the four paths the application uses, the fault settings that let a
// test make any of them misbehave, and (only when asked for) the /_test/ paths that show a test
// what arrived and change the faults while the service runs.

export const ROUTES = {
  '/api/nodes': 'GET',
  '/api/nodes/challenge': 'POST',
  '/api/nodes/register': 'POST',
  '/login': 'GET',
};
// Far more than any request of the application; anything larger is refused before it is held.
export const MAX_BODY_BYTES = 64 * 1024;
// The test hook keeps the latest requests only, so that a long run cannot grow without bound.
const MAX_RECORDED = 1000;
const MAX_DELAY_MS = 120000;

const LOGIN_PAGE = `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Orvek web wallet (stand-in)</title></head>
<body><h1>Orvek web wallet (stand-in)</h1>
<p>This is the development stand-in of the directory service. There is no wallet here.</p></body>
</html>
`;

export function initialSettings() {
  return {
    network: '',
    genesisHash: '',
    omitNetwork: false,
    omitGenesisHash: false,
    nonceAsNumber: false,
    status: {},
    delayMs: {},
    reply: {},
  };
}

function routeTable(name, table, check) {
  if (table === null || typeof table !== 'object' || Array.isArray(table)) {
    throw new Error(`${name} must be an object keyed by path`);
  }
  for (const [path, value] of Object.entries(table)) {
    if (!Object.hasOwn(ROUTES, path)) throw new Error(`${name}: unknown path ${path}`);
    if (value !== null && !check(value)) throw new Error(`${name}: bad value for ${path}`);
  }
}

// Applies a partial settings object (from the command line or from POST /_test/settings) after
// checking all of it, so that a bad request changes nothing. In the per-path tables a null value
// removes that path's entry.
export function applySettings(settings, changes) {
  if (changes === null || typeof changes !== 'object' || Array.isArray(changes)) {
    throw new Error('settings must be a JSON object');
  }
  const kinds = {
    network: (v) => typeof v === 'string',
    genesisHash: (v) => typeof v === 'string',
    omitNetwork: (v) => typeof v === 'boolean',
    omitGenesisHash: (v) => typeof v === 'boolean',
    nonceAsNumber: (v) => typeof v === 'boolean',
  };
  const perPath = {
    status: (v) => Number.isInteger(v) && v >= 400 && v <= 599,
    delayMs: (v) => Number.isInteger(v) && v >= 0 && v <= MAX_DELAY_MS,
    reply: (v) => typeof v === 'string' && v.length <= MAX_BODY_BYTES,
  };
  for (const [name, value] of Object.entries(changes)) {
    if (kinds[name]) {
      if (!kinds[name](value)) throw new Error(`${name} has the wrong type`);
    } else if (perPath[name]) {
      routeTable(name, value, perPath[name]);
    } else {
      throw new Error(`unknown setting ${name}`);
    }
  }
  for (const [name, value] of Object.entries(changes)) {
    if (kinds[name]) {
      settings[name] = value;
      continue;
    }
    for (const [path, entry] of Object.entries(value)) {
      if (entry === null) delete settings[name][path];
      else settings[name][path] = entry;
    }
  }
  return settings;
}

function send(res, status, body, type = 'application/json; charset=utf-8') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

// Resolves to the body as text, or null when it is larger than MAX_BODY_BYTES. The rest of a body
// that is too large is read and dropped rather than left unread: closing a connection with unread
// data makes the kernel reset it, and the client could lose our 413 answer. The server's request
// time-out bounds how long that can take; nothing of it is kept.
function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
      else chunks.length = 0;
    });
    req.on('end', () => resolve(size > MAX_BODY_BYTES ? null : Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(null));
    req.on('close', () => resolve(null)); // aborted before the end; after it, this changes nothing
  });
}

function parseJson(text) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function clientAddress(req) {
  const address = req.socket.remoteAddress ?? '';
  return address.startsWith('::ffff:') ? address.slice(7) : address;
}

export function createHandler({ registry, settings, testHooks, log }) {
  const recorded = [];
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function challenge(text) {
    const parsed = parseJson(text);
    if (!parsed || !isObject(parsed.value)) {
      return { status: 400, reply: { error: 'the body must be a JSON object' } };
    }
    const nonce = registry.issueNonce(settings.network, settings.genesisHash, settings.nonceAsNumber);
    const reply = { nonce };
    if (!settings.omitNetwork) reply.network = settings.network;
    if (!settings.omitGenesisHash) reply.genesisHash = settings.genesisHash;
    return { status: 200, reply };
  }

  function register(text, req) {
    const parsed = parseJson(text);
    if (!parsed) return { status: 400, reply: { error: 'the body is not JSON' } };
    return registry.register(parsed.value, clientAddress(req));
  }

  function answerRoute(path, text, req) {
    if (settings.status[path] !== undefined) {
      const code = settings.status[path];
      return { status: code, reply: { error: `answering ${code} as this test asked` } };
    }
    if (settings.reply[path] !== undefined) return { status: 200, reply: settings.reply[path] };
    switch (path) {
      case '/api/nodes':
        return { status: 200, reply: { nodes: registry.nodes() } };
      case '/api/nodes/challenge':
        return challenge(text);
      case '/api/nodes/register':
        return register(text, req);
      default:
        return { status: 200, reply: LOGIN_PAGE, type: 'text/html; charset=utf-8' };
    }
  }

  function answerTestHook(method, path, text) {
    if (path === '/_test/requests' && method === 'GET') return { status: 200, reply: { requests: recorded } };
    if (path === '/_test/requests' && method === 'DELETE') {
      recorded.length = 0;
      return { status: 200, reply: { ok: true } };
    }
    if (path === '/_test/settings' && method === 'GET') return { status: 200, reply: settings };
    if (path === '/_test/settings' && method === 'POST') {
      const parsed = parseJson(text);
      try {
        applySettings(settings, parsed ? parsed.value : undefined);
      } catch (err) {
        return { status: 400, reply: { error: err.message } };
      }
      return { status: 200, reply: settings };
    }
    return { status: 404, reply: { error: 'not found' } };
  }

  async function handle(req, res) {
    const method = req.method ?? '';
    const path = new URL(req.url ?? '/', 'http://directory').pathname;
    const text = await readBody(req);
    if (text === null) {
      if (res.destroyed) return;
      send(res, 413, { error: `the body is larger than ${MAX_BODY_BYTES} bytes` });
      log(`${method} ${path} 413 body too large`);
      return;
    }
    if (testHooks && path.startsWith('/_test/')) {
      const { status, reply } = answerTestHook(method, path, text);
      send(res, status, reply);
      log(`${method} ${path} ${status}`);
      return;
    }

    const entry = { method, path: req.url, body: text, status: null };
    recorded.push(entry);
    if (recorded.length > MAX_RECORDED) recorded.shift();

    let answer;
    if (!Object.hasOwn(ROUTES, path) || ROUTES[path] !== method) {
      answer = { status: 404, reply: { error: 'not found' } };
    } else {
      const delay = settings.delayMs[path];
      if (delay) await sleep(delay);
      answer = answerRoute(path, text, req);
    }
    entry.status = answer.status;
    if (!res.destroyed) send(res, answer.status, answer.reply, answer.type);
    log(`${method} ${path} ${answer.status}${answer.note ? ` ${answer.note}` : ''}`);
  }

  // One odd request (a request target no URL parser accepts, say) must not end the service.
  return (req, res) => handle(req, res).catch((err) => {
    log(`${req.method} request failed: ${err.message}`);
    if (!res.headersSent && !res.destroyed) send(res, 400, { error: 'bad request' });
  });
}
