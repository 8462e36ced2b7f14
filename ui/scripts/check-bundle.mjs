#!/usr/bin/env node
// The shipped page is one script and one stylesheet, and carries no test bridge.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const fail = (why) => {
  console.error(`bundle check: ${why}`);
  process.exit(1);
};

const assets = readdirSync(join(dist, 'assets'));
const scripts = assets.filter((f) => f.endsWith('.js'));
const styles = assets.filter((f) => f.endsWith('.css'));
if (scripts.length !== 1 || styles.length !== 1) fail(`expected one script and one stylesheet, found ${assets.join(', ')}`);

const html = readFileSync(join(dist, 'index.html'), 'utf8');
if (!html.includes(`src="/assets/${scripts[0]}"`) || !html.includes(`href="/assets/${styles[0]}"`))
  fail('index.html does not load the bundle from /assets/');
if (/<script(?![^>]*\bsrc=)[^>]*>/.test(html)) fail('index.html holds an inline script');

const code = readFileSync(join(dist, 'assets', scripts[0]), 'utf8');
for (const marker of ['EventSource', '/invoke', '/events'])
  if (code.includes(marker)) fail(`the shipped bundle contains the test bridge (${marker})`);
console.log('bundle check: one script, one stylesheet, platform bridge only');
