// An independent canonicaliser for the cross-check of the C++ one. It makes
// random JSON documents as trees, writes each tree twice: once noisily (random
// white space, member order, escapes and repeated names whose last value is
// the real one) and once in canonical form straight from the tree, without
// parsing anything. Output: for each document a line "<doc bytes>
// <canonical bytes>\n" followed by the two byte strings.
//
//   node canonical_gen.mjs COUNT SEED
import process from 'node:process';

const count = Number(process.argv[2] ?? 10000);
let seed = Number(process.argv[3] ?? 1) >>> 0;

// mulberry32
function rand() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (arr) => arr[Math.floor(rand() * arr.length)];
const chance = (p) => rand() < p;

const INT_EDGES = ['0', '-0', '1', '-1', '9223372036854775807', '-9223372036854775808',
  '9223372036854775806', '-9223372036854775807', '4294967296', '-2147483649'];
function randomInt() {
  if (chance(0.4)) return pick(INT_EDGES);
  const limit = (1n << 63n);
  let v = 0n;
  for (let i = 0; i < 4; i++) v = (v << 16n) | BigInt(Math.floor(rand() * 65536));
  v %= limit;
  if (chance(0.5)) v = -v;
  if (v === 0n) return '0';
  return v.toString();
}

const CODE_POINTS = [
  () => 0x20 + Math.floor(rand() * 95),          // printable ASCII
  () => Math.floor(rand() * 0x20),               // control characters
  () => pick([0x22, 0x5c, 0x2f, 0x7f, 0x3c, 0x3e, 0x26]),
  () => 0x80 + Math.floor(rand() * 0x780),       // two-byte UTF-8
  () => pick([0x2028, 0x2029, 0xfffd, 0xfeff, 0xe000, 0xffff]),
  () => 0x4e00 + Math.floor(rand() * 0x5000),    // CJK
  () => 0x10000 + Math.floor(rand() * 0xfffff),  // astral planes
];
function randomString(maxLen) {
  const n = Math.floor(rand() * maxLen);
  let s = '';
  for (let i = 0; i < n; i++) s += String.fromCodePoint(pick(CODE_POINTS)());
  return s;
}
const foldAscii = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

function randomValue(depth) {
  const kinds = depth > 4 ? ['null', 'bool', 'int', 'str'] : ['null', 'bool', 'int', 'str', 'arr', 'obj', 'obj'];
  switch (pick(kinds)) {
    case 'null': return { t: 'null' };
    case 'bool': return { t: 'bool', v: chance(0.5) };
    case 'int': return { t: 'int', v: randomInt() };
    case 'str': return { t: 'str', v: randomString(12) };
    case 'arr': {
      const items = [];
      const n = Math.floor(rand() * 5);
      for (let i = 0; i < n; i++) items.push(randomValue(depth + 1));
      return { t: 'arr', items };
    }
    default: {
      const members = [];
      const folded = new Set();
      const n = Math.floor(rand() * 6);
      for (let i = 0; i < n; i++) {
        const key = chance(0.3) ? pick(['version', 'Version', 'a', 'A', 'b', 'aa', 'é', 'É']) : randomString(6);
        if (folded.has(foldAscii(key))) continue;
        folded.add(foldAscii(key));
        members.push([key, randomValue(depth + 1)]);
      }
      return { t: 'obj', members };
    }
  }
}

// ---- canonical form, from the tree ----
function canonString(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (cp === 0x08) out += '\\b';
    else if (cp === 0x09) out += '\\t';
    else if (cp === 0x0a) out += '\\n';
    else if (cp === 0x0c) out += '\\f';
    else if (cp === 0x0d) out += '\\r';
    else if (cp < 0x20) out += '\\u' + cp.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
function canon(v) {
  switch (v.t) {
    case 'null': return 'null';
    case 'bool': return v.v ? 'true' : 'false';
    case 'int': return v.v;
    case 'str': return canonString(v.v);
    case 'arr': return '[' + v.items.map(canon).join(',') + ']';
    default: {
      const sorted = [...v.members].sort((x, y) => byteOrder(x[0], y[0]));
      return '{' + sorted.map(([k, val]) => canonString(k) + ':' + canon(val)).join(',') + '}';
    }
  }
}

// ---- noisy form ----
const space = () => {
  let s = '';
  while (chance(0.3)) s += pick([' ', '\t', '\n', '\r', '  ']);
  return s;
};
const hex4 = (n) => {
  const h = n.toString(16).padStart(4, '0');
  return chance(0.5) ? h : h.toUpperCase();
};
function noisyString(s) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    const short = { 0x22: '\\"', 0x5c: '\\\\', 0x2f: '\\/', 0x08: '\\b', 0x09: '\\t', 0x0a: '\\n', 0x0c: '\\f', 0x0d: '\\r' }[cp];
    const mustEscape = cp < 0x20 || cp === 0x22 || cp === 0x5c;
    const r = rand();
    if (!mustEscape && r < 0.6) {
      out += ch;
    } else if (short && r < 0.8) {
      out += short;
    } else if (cp >= 0x10000) {
      const hi = 0xd800 + ((cp - 0x10000) >> 10);
      const lo = 0xdc00 + ((cp - 0x10000) & 0x3ff);
      out += '\\u' + hex4(hi) + '\\u' + hex4(lo);
    } else {
      out += '\\u' + hex4(cp);
    }
  }
  return out + '"';
}
function shuffle(arr) {
  for (let i = arr.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    [arr[i], arr[j]] = [arr[j], arr[i]];
  }
  return arr;
}
function noisy(v) {
  switch (v.t) {
    case 'null': case 'bool': case 'int': return canon(v);
    case 'str': return noisyString(v.v);
    case 'arr': return '[' + space() + v.items.map((x) => noisy(x) + space()).join(',' + space()) + ']';
    default: {
      const parts = [];
      for (const [k, val] of shuffle([...v.members])) {
        // an earlier member of the same name, overridden by the real one
        if (chance(0.15)) parts.push([k, randomValue(5)]);
        parts.push([k, val]);
      }
      return '{' + space() + parts.map(([k, val]) => noisyString(k) + space() + ':' + space() + noisy(val) + space())
        .join(',' + space()) + '}';
    }
  }
}

const chunks = [];
for (let i = 0; i < count; i++) {
  const tree = chance(0.9) ? { t: 'obj', members: randomValue(0).members ?? [['k', randomValue(1)]] } : randomValue(0);
  const doc = Buffer.from(space() + noisy(tree) + space(), 'utf8');
  const out = Buffer.from(canon(tree), 'utf8');
  chunks.push(Buffer.from(`${doc.length} ${out.length}\n`), doc, out);
}
process.stdout.write(Buffer.concat(chunks));
