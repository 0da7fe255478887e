// Decodes a recorded TWS message stream with @stoqey/ib's decoder, the way
// its socket does (frame, split on NUL, decode), and prints the rate.
//
//   node stoqey_decode.js <interop folder> <stream file> <repetitions>
"use strict";

const fs = require("fs");
const path = require("path");

const [interopDir, streamFile, repsText] = process.argv.slice(2);
const { Decoder } = require(path.join(interopDir, "node_modules/@stoqey/ib/dist/core/io/decoder"));
const stream = fs.readFileSync(streamFile);
const reps = Number(repsText);

let events = 0;
let errors = 0;
const callback = {
  serverVersion: 176,
  emitEvent() { events++; },
  emitError() { errors++; },
  emitInfo() {},
};

function decodeOnce() {
  const decoder = new Decoder(callback);
  let messages = 0;
  for (let at = 0; at + 4 <= stream.length;) {
    const len = stream.readUInt32BE(at);
    const tokens = stream.toString("utf8", at + 4, at + 4 + len).split("\0");
    tokens.pop();
    decoder.enqueueMessage(tokens);
    decoder.process();
    at += 4 + len;
    messages++;
  }
  return messages;
}

decodeOnce();  // warm-up
const start = process.hrtime.bigint();
let messages = 0;
for (let k = 0; k < reps; k++) messages += decodeOnce();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ messages, seconds, per_second: messages / seconds, events, errors }) + "\n");
