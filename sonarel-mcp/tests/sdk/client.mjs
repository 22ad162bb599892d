// Connects to sonarel-mcp with the official MCP TypeScript SDK client: handshake, ping,
// tools/list, close. The server must exit on its own within a second of its input closing.
// Usage: node client.mjs <path to sonarel-mcp>

import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const server = process.argv[2];
assert.ok(server, 'usage: node client.mjs <path to sonarel-mcp>');

const transport = new StdioClientTransport({ command: server, args: [], stderr: 'inherit' });
const client = new Client({ name: 'sonarel-sdk-check', version: '1.0.0' });

await client.connect(transport);

assert.deepEqual(client.getServerVersion(), { name: 'sonarel', version: '0.1.0' });
assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
assert.match(client.getInstructions() ?? '', /^Sonarel turns text into natural speech locally/);

assert.deepEqual(await client.ping(), {});

const { tools } = await client.listTools();
assert.deepEqual(tools.map((tool) => tool.name), ['speak', 'list_voices']);
assert.deepEqual(tools[0].inputSchema.required, ['text']);
assert.deepEqual(Object.keys(tools[0].inputSchema.properties).sort(),
                 ['output_path', 'reference_audio', 'style', 'text', 'voice', 'voice_description']);
assert.deepEqual(tools[1].inputSchema, { type: 'object', properties: {} });

// close() ends the server's input and resolves once the process has exited; it would send
// SIGTERM only after two seconds, so exiting by itself within one second shows that the
// server noticed the end of its input.
let exitedInTime = false;
await Promise.race([
  transport.close().then(() => { exitedInTime = true; }),
  new Promise((resolve) => setTimeout(resolve, 1000)),
]);
assert.ok(exitedInTime, 'sonarel-mcp did not exit within a second of its input closing');
console.log('sdk client check passed');
process.exit(0);
