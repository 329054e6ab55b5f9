// The aws4 package's side of the signing benchmark: signs the benchmark's Polly request COUNT
// times (one credential, so its cache of the derived key serves every signature after the
// first) and prints the mean nanoseconds per signature.
// Usage: node aws4_sign.mjs COUNT
// The package is looked up from the working folder (where the benchmark installed it).
import { createRequire } from 'node:module';
const aws4 = createRequire(process.cwd() + '/')('aws4');

const count = Number(process.argv[2]);
const body = '{"Text":"The quick brown fox jumps over the lazy dog.","VoiceId":"Joanna","Engine":"neural",' +
             '"OutputFormat":"mp3","TextType":"text"}';
const credentials = { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' };
const sign = () => aws4.sign({
  host: 'polly.us-east-1.amazonaws.com', path: '/v1/speech', service: 'polly', region: 'us-east-1', method: 'POST',
  body, headers: { 'Content-Type': 'application/x-www-form-urlencoded; charset=utf-8' },
}, credentials);
for (let i = 0; i < 1000; ++i) sign(); // warm-up
const start = process.hrtime.bigint();
for (let i = 0; i < count; ++i) sign();
console.log((Number(process.hrtime.bigint() - start) / count).toFixed(1));
