// The official OpenAI Node SDK's side of the TLS upload benchmark: one client (its keep-alive
// agent as it comes) uploads the recording COUNT times to the translations endpoint of the
// stand-in and prints the mean milliseconds of one upload (as the other benchmarks report). The stand-in's authority reaches
// Node through NODE_EXTRA_CA_CERTS, added to Node's own list of authorities.
// Usage: node sdk_upload.mjs BASE_URL WAV_FILE COUNT
import fs from 'node:fs';
// The package is looked up from the working folder (where the benchmark installed it).
import { createRequire } from 'node:module';
const OpenAI = createRequire(process.cwd() + '/')('openai').default;

const [baseURL, wav, countText] = process.argv.slice(2);
const count = Number(countText);
const client = new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0 });
const times = [];
for (let i = 0; i < count + 3; ++i) {
  const start = process.hrtime.bigint();
  await client.audio.translations.create({ file: fs.createReadStream(wav), model: 'whisper-1' });
  if (i >= 3) times.push(Number(process.hrtime.bigint() - start) / 1e6); // three warm-up uploads
}
console.log((times.reduce((a, b) => a + b, 0) / times.length).toFixed(3));
