// Expected values for the pairing tests, computed with Node's own crypto so the C++ code is
// checked against an implementation it shares nothing with. Run: node pair-vectors.mjs
import { createECDH, createHash, createHmac, hkdfSync } from 'node:crypto';

const PAIR_KEY_LABEL = 'tallowin/pair-key/1';
const CHECK_NUM_LABEL = 'tallowin/check-num/1';

const b64u = (buf) => Buffer.from(buf).toString('base64url');
const hex = (buf) => Buffer.from(buf).toString('hex');
const checkNumber = (key) => {
  const d = createHmac('sha256', key).update(CHECK_NUM_LABEL).digest();
  return String(d.readUInt32BE(0) % 10000).padStart(4, '0');
};
const sign = (key, method, path, time, body) =>
  createHmac('sha256', key)
    .update(`${method.toUpperCase()}\n${path}\n${time}\n`)
    .update(body)
    .digest('base64url');

const pcPriv = Buffer.from('c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721', 'hex');
const phonePriv = Buffer.from('519b423d715f8b581f4fa8ee59f4771a5b44c8130b4e3eacca54a56dda72b464', 'hex');
const phoneID = '0123456789abcdef0123456789abcdef';

const pc = createECDH('prime256v1');
pc.setPrivateKey(pcPriv);
const pcPub = pc.getPublicKey(null, 'uncompressed');
const pcID = hex(createHash('sha256').update(pcPub).digest().subarray(0, 8));

const phone = createECDH('prime256v1');
phone.setPrivateKey(phonePriv);
const phonePub = phone.getPublicKey(null, 'uncompressed');

const secret = phone.computeSecret(pcPub);
const shared = Buffer.from(hkdfSync('sha256', secret, PAIR_KEY_LABEL, `${phoneID}|${pcID}`, 32));

// RFC 5869 test case 1 inputs, to check the multi-block expand against Node.
const rfcIKM = Buffer.alloc(22, 0x0b);
const rfcSalt = Buffer.from('000102030405060708090a0b0c', 'hex');
const rfcInfo = Buffer.from('f0f1f2f3f4f5f6f7f8f9', 'hex');

// A shared key whose check number needs leading zeros ("00xx").
let small;
for (let i = 0; ; i++) {
  const k = createHash('sha256').update(`check-${i}`).digest();
  const c = checkNumber(k);
  if (c.startsWith('00')) { small = { i, key: hex(k), check: c }; break; }
}

const body = '{"code":"4006381333931"}';
const out = {
  pcPrivB64: b64u(pcPriv),
  pcPubB64: b64u(pcPub),
  pcID,
  fingerprintPcPub: b64u(createHash('sha256').update(pcPub).digest().subarray(0, 12)),
  fingerprintEmpty: b64u(createHash('sha256').update('').digest().subarray(0, 12)),
  phonePubB64: b64u(phonePub),
  phoneID,
  ecdhSecretHex: hex(secret),
  sharedKeyHex: hex(shared),
  sharedKeyB64: b64u(shared),
  checkNumber: checkNumber(shared),
  // HKDF with the pairing label as salt over a fixed secret, 32 and 80 bytes.
  hkdfLabel32Hex: hex(hkdfSync('sha256', Buffer.alloc(32, 0x11), PAIR_KEY_LABEL, 'info', 32)),
  hkdfRfc42Hex: hex(hkdfSync('sha256', rfcIKM, rfcSalt, rfcInfo, 42)),
  hkdfRfc80Hex: hex(hkdfSync('sha256', rfcIKM, rfcSalt, rfcInfo, 80)),
  smallCheck: small,
  sigScan: sign(shared, 'POST', '/api/scan', 1700000000123, body),
  sigStatusEmpty: sign(shared, 'POST', '/api/status', 1700000000124, ''),
  sigNegative: sign(shared, 'GET', '/api/x', -42, 'x'),
  // A phone that signs the time text "0123" verbatim; the computer signs "123".
  sigText0123: createHmac('sha256', shared).update(`POST\n/api/scan\n0123\n${body}`).digest('base64url'),
  sig123: sign(shared, 'POST', '/api/scan', 123, body),
  sigMaxTime: sign(shared, 'POST', '/api/scan', 9223372036854775807n, body),
};
console.log(JSON.stringify(out, null, 2));
