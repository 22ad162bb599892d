// Calls speak through the official MCP TypeScript SDK client and reads the success text.
// Usage: node speak_client.mjs <path to sonarel-mcp> <model folder>

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [server, modelDir] = process.argv.slice(2);
assert.ok(server && modelDir, 'usage: node speak_client.mjs <sonarel-mcp> <model folder>');
const folder = mkdtempSync(join(tmpdir(), 'sonarel-sdk-speak-'));
const output = join(folder, 'speech.wav');

const env = { ...process.env, SONAREL_MODEL_DIR: modelDir, SONAREL_DTYPE: 'float32', VOXCPM_Z_ZERO: '1', VOXCPM_FORCE_LEN: '3' };
const transport = new StdioClientTransport({ command: server, args: [], env, stderr: 'inherit' });
const client = new Client({ name: 'sonarel-sdk-speak', version: '1.0.0' });
await client.connect(transport);

const result = await client.callTool({ name: 'speak', arguments: { text: 'Hello from the SDK.', output_path: output } });
assert.equal(result.isError ?? false, false, JSON.stringify(result));
assert.equal(result.content.length, 1);
assert.equal(result.content[0].type, 'text');
assert.equal(result.content[0].text, `Wrote 0.2s of speech to ${output}`);
assert.ok(existsSync(output) && statSync(output).size === 44 + 2 * 11520, 'the WAV file has 11520 samples');

await transport.close();
rmSync(folder, { recursive: true, force: true });
console.log('sdk speak check passed');
process.exit(0);
