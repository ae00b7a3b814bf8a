// The directory's memory: the challenges it has handed out and the nodes that proved who they are.
//
// A registration is accepted only with a nonce this directory issued, at most once, while it is
// fresh, and with an Ed25519 signature (RFC 8032) by the registering key over
// `network:genesisHash:nonce:port`. The network and genesis hash that go into that message are the
// ones the directory served with the nonce, so a node that signed for another network fails.

import { createPublicKey, randomBytes, randomInt, verify } from 'node:crypto';
import { readFileSync, renameSync, unlinkSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

// DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410); the 32 raw key bytes follow it.
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const REGISTER_MEMBERS = ['nonce', 'port', 'publicKey', 'signature'];

// Both tables are bounded, so that nobody can grow the process by asking for challenges or by
// registering throwaway keys: beyond the limit the oldest entry makes room.
const MAX_NONCES = 10000;
const MAX_NODES = 10000;

export function announcementMessage(network, genesisHash, nonce, port) {
  return `${network}:${genesisHash}:${nonce}:${port}`;
}

export function verifyAnnouncement(publicKeyHex, signatureHex, message) {
  try {
    const key = createPublicKey({
      key: Buffer.concat([ED25519_SPKI_PREFIX, Buffer.from(publicKeyHex, 'hex')]),
      format: 'der',
      type: 'spki',
    });
    return verify(null, Buffer.from(message, 'utf8'), key, Buffer.from(signatureHex, 'hex'));
  } catch {
    // not a point on the curve, or anything else OpenSSL refuses: not a valid signature either
    return false;
  }
}

function refuse(status, error) {
  return { status, reply: { error }, note: error };
}

export class Registry {
  #nonces = new Map(); // nonce text -> { issued, network, genesisHash }
  #nodes = new Map(); // publicKey -> { publicKey, port, address, lastSeen }
  #nonceLifetimeMs;
  #listingLifetimeMs;
  #statePath;
  #now;

  constructor({ nonceLifetimeMs, listingLifetimeMs, statePath = '', now = Date.now }) {
    this.#nonceLifetimeMs = nonceLifetimeMs;
    this.#listingLifetimeMs = listingLifetimeMs;
    this.#statePath = statePath;
    this.#now = now;
    if (statePath) this.#load();
  }

  // Returns the nonce as the challenge reply carries it: 32 random bytes in hex, or, when a test
  // asks for a malformed challenge, a JSON number.
  issueNonce(network, genesisHash, asNumber = false) {
    const nonce = asNumber ? randomInt(1, 2 ** 47) : randomBytes(32).toString('hex');
    this.#dropExpiredNonces();
    if (this.#nonces.size >= MAX_NONCES) this.#nonces.delete(this.#nonces.keys().next().value);
    this.#nonces.set(String(nonce), { issued: this.#now(), network, genesisHash });
    return nonce;
  }

  // body: the parsed JSON of a register request. Returns { status, reply, note } where note is a
  // log-safe summary.
  register(body, address) {
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return refuse(400, 'the body must be a JSON object');
    }
    // Spent on the first attempt that names it, whatever else is wrong with the attempt, so that a
    // captured nonce can never be tried twice.
    const challenge = typeof body.nonce === 'string' ? this.#nonces.get(body.nonce) : undefined;
    if (challenge) this.#nonces.delete(body.nonce);

    const members = Object.keys(body).sort();
    if (members.join(',') !== REGISTER_MEMBERS.join(',')) {
      return refuse(400, 'the body must have exactly the members nonce, publicKey, port and signature');
    }
    const { nonce, publicKey, port, signature } = body;
    if (typeof nonce !== 'string') return refuse(400, 'nonce must be a string');
    if (typeof publicKey !== 'string' || !/^[0-9a-f]{64}$/.test(publicKey)) {
      return refuse(400, 'publicKey must be 64 lowercase hexadecimal characters');
    }
    if (typeof signature !== 'string' || !/^[0-9a-f]{128}$/.test(signature)) {
      return refuse(400, 'signature must be 128 lowercase hexadecimal characters');
    }
    if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) {
      return refuse(400, 'port must be a JSON number from 1 to 65535');
    }
    if (!challenge) return refuse(401, 'unknown or already used nonce; ask for a new challenge');
    if (this.#now() - challenge.issued >= this.#nonceLifetimeMs) {
      return refuse(401, 'the nonce has expired; ask for a new challenge');
    }
    const message = announcementMessage(challenge.network, challenge.genesisHash, nonce, port);
    if (!verifyAnnouncement(publicKey, signature, message)) {
      return { ...refuse(403, 'the signature does not match this challenge'), note: `bad signature for publicKey=${publicKey}` };
    }

    this.#dropExpiredNodes();
    this.#nodes.delete(publicKey); // re-inserted last, so the map stays in order of last sight
    if (this.#nodes.size >= MAX_NODES) this.#nodes.delete(this.#nodes.keys().next().value);
    this.#nodes.set(publicKey, { publicKey, port, address, lastSeen: this.#now() });
    this.#save();
    return { status: 200, reply: { ok: true }, note: `registered publicKey=${publicKey} port=${port}` };
  }

  nodes() {
    this.#dropExpiredNodes();
    return [...this.#nodes.values()].map((node) => ({
      publicKey: node.publicKey,
      port: node.port,
      ...(node.address ? { address: node.address } : {}),
      lastSeen: new Date(node.lastSeen).toISOString(),
    }));
  }

  #dropExpiredNonces() {
    const now = this.#now();
    for (const [nonce, { issued }] of this.#nonces) {
      if (now - issued < this.#nonceLifetimeMs) break; // in order of issue: the rest are younger
      this.#nonces.delete(nonce);
    }
  }

  #dropExpiredNodes() {
    const now = this.#now();
    for (const [key, { lastSeen }] of this.#nodes) {
      if (now - lastSeen < this.#listingLifetimeMs) break;
      this.#nodes.delete(key);
    }
  }

  #load() {
    let saved;
    try {
      saved = JSON.parse(readFileSync(this.#statePath, 'utf8'));
    } catch (err) {
      if (err.code === 'ENOENT') return;
      throw new Error(`cannot read the state file ${this.#statePath}: ${err.message}`);
    }
    const entries = Array.isArray(saved?.nodes) ? saved.nodes : [];
    entries
      .filter((n) => typeof n?.publicKey === 'string' && /^[0-9a-f]{64}$/.test(n.publicKey)
        && Number.isInteger(n.port) && Number.isFinite(n.lastSeen))
      .sort((a, b) => a.lastSeen - b.lastSeen)
      .slice(-MAX_NODES)
      .forEach((n) => this.#nodes.set(n.publicKey, {
        publicKey: n.publicKey, port: n.port, address: typeof n.address === 'string' ? n.address : '', lastSeen: n.lastSeen,
      }));
    this.#dropExpiredNodes();
  }

  // Temp file beside the target, renamed over it: a crash leaves the old state or the new one.
  #save() {
    if (!this.#statePath) return;
    const temp = join(dirname(this.#statePath), `.${basename(this.#statePath)}.${process.pid}.tmp`);
    try {
      try {
        unlinkSync(temp);
      } catch {
        // normally absent
      }
      writeFileSync(temp, JSON.stringify({ nodes: [...this.#nodes.values()] }), { mode: 0o600, flag: 'wx' });
      renameSync(temp, this.#statePath);
    } catch (err) {
      try {
        unlinkSync(temp);
      } catch {
        // nothing left behind
      }
      process.stdout.write(`${new Date().toISOString()} cannot save the state file: ${err.message}\n`);
    }
  }
}
