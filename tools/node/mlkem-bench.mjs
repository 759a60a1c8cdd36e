// Times the independent ML-KEM-1024 and prints it beside our benchmark's
// results (Google Benchmark JSON, the file named as the first argument):
// operations per second for both and ours divided by theirs.
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { readFileSync } from 'node:fs';

const ours = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const oursPerSecond = (name) => {
  const b = ours.benchmarks.find((x) => x.name === name || x.name.startsWith(name + '/'));
  if (!b || !b.items_per_second) throw new Error(`benchmark ${name} missing from ${process.argv[2]}`);
  return b.items_per_second;
};

// Runs `op` for at least `seconds` after a short warm-up.
function opsPerSecond(op, seconds = 1.5) {
  for (let i = 0; i < 20; i++) op();
  let count = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  let elapsed = 0n;
  while (elapsed < limit) {
    for (let i = 0; i < 10; i++) op();
    count += 10;
    elapsed = process.hrtime.bigint() - start;
  }
  return count / (Number(elapsed) / 1e9);
}

const { publicKey, secretKey } = ml_kem1024.keygen();
const { cipherText } = ml_kem1024.encapsulate(publicKey);
const rows = [
  ['key generation', 'BM_MlKem1024_KeyGen', () => ml_kem1024.keygen()],
  ['encapsulation', 'BM_MlKem1024_Encapsulate', () => ml_kem1024.encapsulate(publicKey)],
  ['decapsulation', 'BM_MlKem1024_Decapsulate', () => ml_kem1024.decapsulate(cipherText, secretKey)],
];

const fmt = (x) => Math.round(x).toLocaleString('en-US').padStart(12);
console.log(`ML-KEM-1024, operations per second (node ${process.version})`);
console.log(`${'operation'.padEnd(16)}${'tindrell'.padStart(12)}${'noble'.padStart(12)}${'ratio'.padStart(9)}`);
for (const [label, name, op] of rows) {
  const a = oursPerSecond(name);
  const b = opsPerSecond(op);
  console.log(`${label.padEnd(16)}${fmt(a)}${fmt(b)}${(a / b).toFixed(1).padStart(8)}x`);
}
