// The relay's side of the post-quantum exchange for the rig, on the
// independent ML-KEM-1024 of @noble/post-quantum, so that a run through the
// rig proves that the service's ML-KEM talks to another implementation.
//
// For each request (magic "KSPQ", version 1, fresh WireGuard public key,
// ML-KEM-1024 encapsulation key) it answers with a ciphertext and re-keys the
// relay's WireGuard device: once the client has read the answer and shut its
// side, the fresh key becomes a peer with the secret as preshared key and
// takes over the tunnel addresses of the peer the request came through (a
// WireGuard address belongs to one peer only). When that earlier peer (the
// device key) handshakes again, for the next bootstrap, the addresses go
// back to it and the fresh peer is removed.
//
// The mode file holds "ok", or "close" to shut every connection without an
// answer (a relay whose exchange service fails), "slow N" to answer after N
// seconds, or "garbage" to answer with random bytes of the answer's length.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFileSync, readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import net from 'node:net';

const options = {};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
const { ml_kem1024 } = await import(options.noble);

const REQUEST = 1605, ANSWER = 1573;
const MAGIC = Buffer.from('KSPQ', 'ascii');
const log = (line) => appendFileSync(options.log, `${new Date().toISOString()} ${line}\n`);

// Peer public key -> allowed addresses and latest handshake.
function peers() {
  const out = new Map();
  const lines = execFileSync('wg', ['show', options.interface, 'dump'], { encoding: 'utf8' }).trim().split('\n');
  for (const line of lines.slice(1)) {
    const f = line.split('\t');
    out.set(f[0], { allowed: f[3] === '(none)' ? '' : f[3], handshake: Number(f[4]) });
  }
  return out;
}

const pending = []; // { device, fresh, allowed, since }

function rekey(fresh, psk, source) {
  const all = peers();
  let device = null;
  for (const [key, peer] of all) {
    if (peer.allowed.split(',').some((a) => a === `${source}/32`)) device = key;
  }
  if (!device) {
    log(`rekey: no peer holds ${source}`);
    return;
  }
  const allowed = all.get(device).allowed;
  // wg reads the key from a file; Node's standard input pipe cannot be opened
  // by name, so a private file in the rig's folder carries it for a moment.
  const file = join(dirname(options.log), `psk.${process.pid}`);
  writeFileSync(file, psk.toString('base64') + '\n', { mode: 0o600 });
  try {
    execFileSync('wg', ['set', options.interface, 'peer', fresh, 'preshared-key', file, 'allowed-ips', allowed]);
  } finally {
    unlinkSync(file);
  }
  pending.push({ device, fresh, allowed, since: all.get(device).handshake });
  log(`rekey device=${device} fresh=${fresh} allowed=${allowed}`);
}

setInterval(() => {
  if (!pending.length) return;
  let all;
  try { all = peers(); } catch { return; }
  for (let i = pending.length - 1; i >= 0; i--) {
    const p = pending[i];
    const device = all.get(p.device);
    if (!device) { pending.splice(i, 1); continue; }
    if (device.handshake > p.since) {
      execFileSync('wg', ['set', options.interface, 'peer', p.device, 'allowed-ips', p.allowed]);
      execFileSync('wg', ['set', options.interface, 'peer', p.fresh, 'remove']);
      pending.splice(i, 1);
      log(`restore device=${p.device} allowed=${p.allowed}`);
    }
  }
}, 100).unref();

const server = net.createServer((socket) => {
  const source = socket.remoteAddress.replace(/^::ffff:/, '');
  const chunks = [];
  let got = 0, answered = false, rekeyed = false, held = false, fresh = null, secret = null;
  socket.setTimeout(10000, () => socket.destroy());
  const finish = () => {
    if (!answered || rekeyed) return;
    rekeyed = true;
    try { rekey(fresh, secret, source); } catch (e) { log(`rekey failed: ${e.message}`); }
    secret.fill(0);
  };
  socket.on('data', (data) => {
    if (answered || held) return;
    chunks.push(data);
    got += data.length;
    if (got < REQUEST) return;
    const request = Buffer.concat(chunks).subarray(0, REQUEST);
    let mode = 'ok';
    try { mode = readFileSync(options['mode-file'], 'utf8').trim(); } catch {}
    const [word, arg] = mode.split(/\s+/);
    if (word === 'garbage') {
      held = true;
      log(`garbage answer (mode ${mode}) to ${source}`);
      socket.end(randomBytes(ANSWER));
      return;
    }
    if (word === 'slow') {
      held = true;
      log(`slow answer (mode ${mode}) to ${source}`);
      setTimeout(() => serve(request), 1000 * Number(arg || 10)).unref();
      return;
    }
    serve(request);
  });
  const serve = (request) => {
    if (answered) return;
    if (socket.destroyed) return;
    let mode = 'ok';
    try { mode = readFileSync(options['mode-file'], 'utf8').trim(); } catch {}
    if (mode.startsWith('slow')) mode = 'ok';
    if (mode === 'close' || !request.subarray(0, 4).equals(MAGIC) || request[4] !== 1) {
      log(`closed without answer (mode ${mode}) from ${source}`);
      socket.destroy();
      return;
    }
    fresh = Buffer.from(request.subarray(5, 37)).toString('base64');
    const ek = new Uint8Array(request.subarray(37, REQUEST));
    const { cipherText, sharedSecret } = ml_kem1024.encapsulate(ek);
    secret = Buffer.from(sharedSecret);
    sharedSecret.fill(0);
    answered = true;
    socket.write(Buffer.concat([MAGIC, Buffer.from([1]), Buffer.from(cipherText)]));
    log(`exchange fresh=${fresh} from ${source}`);
    // The answer must reach the client through the device peer; the
    // addresses move once the client has read it and shut its side.
    setTimeout(finish, 3000).unref();
  };
  socket.on('end', () => { finish(); socket.end(); });
  socket.on('close', finish);
  socket.on('error', () => {});
});
server.listen(Number(options.port), options.listen, () => log(`listening on ${options.listen}:${options.port}`));
