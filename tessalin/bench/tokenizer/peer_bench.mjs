// node peer_bench.mjs TOKENIZER_JSON CORPUS [MEGABYTES]
// The same measurement as tokenizer_bench, with @huggingface/tokenizers (installed for the
// tokenizer peer test in tessalin/tests/tokenizer/peer).
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const entry = join(here, "../../tests/tokenizer/peer/node_modules/@huggingface/tokenizers/dist/tokenizers.mjs");
const { Tokenizer } = await import(pathToFileURL(entry).href);

const [path, corpusPath, mb = "1"] = process.argv.slice(2);
const unescape = (l) => l.replace(/\\([nrt\\])/g, (_, c) => ({ n: "\n", r: "\r", t: "\t", "\\": "\\" })[c]);
const corpus = readFileSync(corpusPath, "utf8").split("\n");
if (corpus.at(-1) === "") corpus.pop();
const lines = [];
let bytes = 0;
for (let i = 0; bytes < Number(mb) * 1e6; i++) {
  const line = unescape(corpus[i % corpus.length]);
  lines.push(line);
  bytes += Buffer.byteLength(line) + 1;
}
const json = JSON.parse(readFileSync(path, "utf8"));
let tokenizer = new Tokenizer(json, {});
let ids = 0;
let start = performance.now();
for (const line of lines) ids += tokenizer.encode(line, { add_special_tokens: false }).ids.length;
let elapsed = (performance.now() - start) / 1000;
console.log(`peer encode, ${lines.length} lines, ${bytes} bytes, ${ids} ids: ${elapsed.toFixed(3)} s, ${(bytes / 1e6 / elapsed).toFixed(2)} MB/s`);
tokenizer = new Tokenizer(json, {});
const whole = lines.join("\n") + "\n";
start = performance.now();
const n = tokenizer.encode(whole, { add_special_tokens: false }).ids.length;
elapsed = (performance.now() - start) / 1000;
console.log(`peer encode, one text of ${Buffer.byteLength(whole)} bytes, ${n} tokens: ${elapsed.toFixed(3)} s, ${(Buffer.byteLength(whole) / 1e6 / elapsed).toFixed(2)} MB/s`);
