// How the file exposes the client in each kind of host, and that the declaration file
// describes the same public members as the script.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import { DTS_FILE, KIVAgentClient, sdkSource } from './harness.mjs';

test('the client is module.exports under CommonJS, else a global on self, else on the top-level this', () => {
  const commonJs = { module: { exports: {} } };
  vm.runInNewContext(`(function (module) {${sdkSource}\n})(module)`, commonJs);
  assert.equal(typeof commonJs.module.exports, 'function');
  assert.equal(commonJs.module.exports.name, 'KIVAgentClient');
  assert.equal(commonJs.KIVAgentClient, undefined);

  const worker = vm.createContext({});
  worker.self = worker;
  vm.runInContext(sdkSource, worker);
  assert.equal(typeof worker.KIVAgentClient, 'function');

  // Neither "module" nor "self": the script's top-level this, the global object here.
  const bare = vm.createContext({});
  vm.runInContext(sdkSource, bare);
  assert.equal(typeof bare.KIVAgentClient, 'function');
  assert.equal(typeof vm.runInContext('KIVAgentClient.prototype.connect', bare), 'function');
});

test('the client code runs in strict mode', () => {
  // Called without an object, a method sees an undefined this only in strict code;
  // sloppy code would read the global object and return undefined.
  assert.throws(() => KIVAgentClient.prototype.isAutoAck.call(undefined), TypeError);
});

function declaredMembers(dts) {
  const body = dts.slice(dts.indexOf('declare class KIVAgentClient {'), dts.indexOf('declare namespace KIVAgentClient'));
  const methods = new Set();
  const properties = new Set();
  for (const line of body.split('\n')) {
    let m = /^ {2}(\w+)\(/.exec(line);
    if (m && m[1] !== 'constructor') methods.add(m[1]);
    m = /^ {2}(\w+): /.exec(line);
    if (m) properties.add(m[1]);
  }
  return { methods, properties };
}

test('the declaration file declares exactly the public members of the script', () => {
  const dts = readFileSync(DTS_FILE, 'utf8');
  assert.match(dts, /^export = KIVAgentClient;$/m);
  assert.match(dts, /^export as namespace KIVAgentClient;$/m);

  const { methods, properties } = declaredMembers(dts);
  const isPublic = (name) => !name.startsWith('_') && name !== 'constructor';
  const scriptMethods = Object.getOwnPropertyNames(KIVAgentClient.prototype).filter(isPublic);
  const scriptProperties = Object.keys(new KIVAgentClient({ wsUrl: 'ws://x/ws', sessionId: 's' })).filter(isPublic);

  assert.deepEqual([...methods].sort(), scriptMethods.sort());
  assert.deepEqual([...properties].sort(), scriptProperties.sort());
});
