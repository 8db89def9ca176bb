// The browser's verdict on account-server base addresses, for the address tests: reads a JSON
// array of texts from the file named in argv[2] and writes a JSON array of verdicts, using the
// WHATWG URL parser of this JavaScript engine with the same rules the program applies after
// parsing. "default" stands for the built-in address.
'use strict';
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const loopback = new Set(['localhost', '127.0.0.1', '[::1]']);
const verdicts = inputs.map((typed) => {
  const text = typed.trim();
  if (text === '') return { result: 'default' };
  let url;
  try {
    url = new URL(text);
  } catch {
    return { result: 'invalid' };
  }
  const scheme = url.protocol.slice(0, -1);
  if (!(scheme === 'https' || (scheme === 'http' && loopback.has(url.hostname)))) {
    return { result: 'https' };
  }
  // An empty "?" or "#" leaves search and hash empty, but still shows in the serialisation,
  // where neither character can stand for anything else before the fragment.
  const href = url.href;
  const hashAt = href.indexOf('#');
  const query = (hashAt < 0 ? href : href.slice(0, hashAt)).includes('?');
  if (url.hostname === '' || url.username !== '' || url.password !== '' ||
      !(url.pathname === '' || url.pathname === '/') || query || hashAt >= 0) {
    return { result: 'invalid' };
  }
  return { result: 'ok', base: url.origin };
});
process.stdout.write(JSON.stringify(verdicts));
