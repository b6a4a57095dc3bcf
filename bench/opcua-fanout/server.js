#!/usr/bin/env node
// The yardstick's server: <tags> Double variables on 127.0.0.1:<port>, every one set to the
// CLOCK_MONOTONIC time in seconds every <interval> ms. Prints "READY" once it listens; ends on
// SIGTERM.
//   node server.js <port> <tags> <interval ms>
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { OPCUAServer, OPCUACertificateManager, SecurityPolicy, MessageSecurityMode, Variant, DataType } =
  require("node-opcua");

console.log = console.error;
console.warn = console.error;

const [port, tags, interval] = process.argv.slice(2).map(Number);
const pkiFolder = fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-opcua-fanout-"));
const monotonicSeconds = () => Number(process.hrtime.bigint()) / 1e9;

async function main() {
  const server = new OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    securityPolicies: [SecurityPolicy.None],
    securityModes: [MessageSecurityMode.None],
    allowAnonymous: true,
    maxConnectionsPerEndpoint: 1000,
    maxAllowedSessionNumber: 1000,
    serverCertificateManager: new OPCUACertificateManager({
      rootFolder: path.join(pkiFolder, "own"), automaticallyAcceptUnknownCertificate: true,
    }),
    userCertificateManager: new OPCUACertificateManager({
      rootFolder: path.join(pkiFolder, "user"), automaticallyAcceptUnknownCertificate: true,
    }),
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.getOwnNamespace();
  const variables = [];
  for (let i = 0; i < tags; ++i) {
    variables.push(namespace.addVariable({
      organizedBy: addressSpace.rootFolder.objects,
      browseName: `R${i}`,
      nodeId: `s=R${i}`,
      dataType: "Double",
      value: new Variant({ dataType: DataType.Double, value: 0 }),
    }));
  }
  await server.start();
  setInterval(() => {
    for (const variable of variables) {
      variable.setValueFromSource(new Variant({ dataType: DataType.Double, value: monotonicSeconds() }));
    }
  }, interval);
  process.stdout.write("READY\n");
  process.on("SIGTERM", async () => {
    await server.shutdown(0);
    fs.rmSync(pkiFolder, { recursive: true, force: true });
    process.exit(0);
  });
}

main().catch((error) => {
  process.stderr.write(`opcua-fanout server: ${error.message}\n`);
  process.exit(1);
});
