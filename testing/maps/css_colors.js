// Reads CSS colour texts with Debian's node-color-string and lists the CSS
// named colours of node-css-color-names, for the map layers' colour tests.
// Prints one JSON object: "names" maps every named colour to its [r, g, b, a]
// bytes, "notations" lists [text, [r, g, b, a]] for each text of the table
// below (null where the reader refuses the text). Channels are bytes: a
// fraction f becomes trunc(f * 255 + 0.5); the reader's hsl() values are
// converted by the CSS Color Module's own algorithm.
'use strict';
const colorString = require('color-string');
const names = require('css-color-names/css-color-names.json');

const notations = [
  '#abc', '#ABC', '#abcd', '#a1b2c3', '#A1B2C3D4', '#11223380', '#000000', '#ffffff00',
  'rgb(1, 2, 3)', 'rgb(255,0,0)', 'rgba(1,2,3,0.5)', 'rgba(10, 20, 30, 40%)',
  'rgb(25%, 75%, 100%)', 'rgb(0 128 255)', 'rgb(0 128 255 / 50%)', 'rgb(255,0,0,0.25)',
  'rgba(255, 0, 0, 1.5)', 'rgba(0, 0, 0, 0)',
  'hsl(0, 100%, 50%)', 'hsl(120, 100%, 25%)', 'hsl(120deg 100% 25%)', 'hsla(240, 100%, 50%, 0.3)',
  'hsl(30, 40%, 60%)', 'hsl(200, 70%, 45%, 0.8)', 'hsl(-120, 50%, 50%)', 'hsl(480, 50%, 50%)',
  'hsl(300, 0%, 37%)', 'hsla(90, 100%, 100%, 50%)',
];

const byte = (f) => Math.trunc(f * 255 + 0.5);

function hslToRgb(h, s, l) {
  h %= 360;
  if (h < 0) h += 360;
  s /= 100;
  l /= 100;
  const f = (n) => {
    const k = (n + h / 30) % 12;
    const a = s * Math.min(l, 1 - l);
    return l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [f(0), f(8), f(4)];
}

function channels(text) {
  const parsed = colorString.get(text);
  if (parsed === null) return null;
  const [a, b, c, alpha] = parsed.value;
  if (parsed.model === 'rgb') return [a, b, c, byte(alpha)];
  if (parsed.model === 'hsl') return [...hslToRgb(a, b, c).map(byte), byte(alpha)];
  return null;
}

const out = { names: {}, notations: [] };
for (const [name, hex] of Object.entries(names)) {
  const fromName = channels(name);
  const fromHex = channels(hex);
  if (JSON.stringify(fromName) !== JSON.stringify(fromHex)) {
    process.stderr.write(`the readers disagree on ${name}: ${fromName} and ${hex}\n`);
    process.exit(1);
  }
  out.names[name] = fromName;
}
for (const text of notations) out.notations.push([text, channels(text)]);
process.stdout.write(JSON.stringify(out) + '\n');
