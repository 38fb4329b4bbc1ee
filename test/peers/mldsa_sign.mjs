// ML-DSA-65 signatures from an independent implementation (@noble/post-quantum), for interop tests.
// Usage: bun mldsa_sign.mjs < request.json
// The request is {"messages": [{"message": "<base64>", "context": "<text>"}, ...]}. Makes a fresh
// key pair from a random seed and writes {"public": "<base64>", "signatures": ["<base64>", ...]}
// to standard output, one hedged (randomised) signature per message, in order.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const request = JSON.parse(readFileSync(0, 'utf8'));
const { publicKey, secretKey } = ml_dsa65.keygen(new Uint8Array(randomBytes(32)));
const signatures = request.messages.map(({ message, context }) => {
  const sig = ml_dsa65.sign(new Uint8Array(Buffer.from(message, 'base64')), secretKey, {
    context: new TextEncoder().encode(context),
  });
  return Buffer.from(sig).toString('base64');
});
process.stdout.write(JSON.stringify({ public: Buffer.from(publicKey).toString('base64'), signatures }));
