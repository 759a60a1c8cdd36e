// The independent ML-KEM-1024 used to check ours byte for byte. Each mode
// prints one JSON object; all bytes travel as lower-case hex.
//
//   vector <seed 64 B> <message 32 B> <bit>  keys from the seed, encapsulation of the message,
//                                              decapsulation with ciphertext bit <bit> flipped
//   keygen                                     a random key pair
//   encapsulate <ek>                           to a given key, with a random message
//   decapsulate <dk> <ct>                      the shared secret
//   fixture <count>                            the committed compact vectors
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { createHash } from 'node:crypto';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h, n) => {
  if (!/^[0-9a-f]*$/.test(h) || h.length !== 2 * n) throw new Error(`expected ${n} bytes of hex`);
  return new Uint8Array(Buffer.from(h, 'hex'));
};
const sha3 = (b) => createHash('sha3-256').update(b).digest('hex');

function vector(seed, message, bit) {
  const { publicKey, secretKey } = ml_kem1024.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(publicKey, message);
  const flipped = Uint8Array.from(cipherText);
  flipped[bit >> 3] ^= 1 << (bit & 7);
  const rejected = ml_kem1024.decapsulate(flipped, secretKey);
  return { publicKey, secretKey, cipherText, sharedSecret, rejected };
}

const [mode, ...args] = process.argv.slice(2);
let out;
switch (mode) {
  case 'vector': {
    const v = vector(bytes(args[0], 64), bytes(args[1], 32), Number(args[2]));
    out = { ek: hex(v.publicKey), dk: hex(v.secretKey), ct: hex(v.cipherText), ss: hex(v.sharedSecret),
            rejected: hex(v.rejected) };
    break;
  }
  case 'keygen': {
    const { publicKey, secretKey } = ml_kem1024.keygen();
    out = { ek: hex(publicKey), dk: hex(secretKey) };
    break;
  }
  case 'encapsulate': {
    const { cipherText, sharedSecret } = ml_kem1024.encapsulate(bytes(args[0], 1568));
    out = { ct: hex(cipherText), ss: hex(sharedSecret) };
    break;
  }
  case 'decapsulate':
    out = { ss: hex(ml_kem1024.decapsulate(bytes(args[1], 1568), bytes(args[0], 3168))) };
    break;
  case 'fixture': {
    // Seeds come from a counter so the fixture can be regenerated exactly.
    const cases = [];
    for (let i = 0; i < Number(args[0]); i++) {
      const material = createHash('shake256', { outputLength: 96 }).update(`tindrell ml-kem vector ${i}`).digest();
      const seed = new Uint8Array(material.subarray(0, 64));
      const message = new Uint8Array(material.subarray(64, 96));
      const bit = (i * 997) % (1568 * 8);
      const v = vector(seed, message, bit);
      cases.push({ seed: hex(seed), message: hex(message), flip_bit: bit, ek_sha3_256: sha3(v.publicKey),
                   dk_sha3_256: sha3(v.secretKey), ct_sha3_256: sha3(v.cipherText), ss: hex(v.sharedSecret),
                   rejected_ss: hex(v.rejected) });
    }
    process.stdout.write(JSON.stringify({ cases }, null, 2) + '\n');
    process.exit(0);
  }
  default:
    process.stderr.write('usage: mlkem-ref.mjs vector|keygen|encapsulate|decapsulate|fixture ...\n');
    process.exit(2);
}
process.stdout.write(JSON.stringify(out) + '\n');
