#!/usr/bin/env node
// The yardstick's readers: <clients> sessions, each subscribed to every tag (sampling on
// change, queue size 1, publishing every <publish> ms). After <warm-up> s counts notifications
// for <seconds> s and prints "count <n>" and every 16th delay from change to receipt in
// microseconds, one a line, as the TCP readers do.
//   node client.js <port> <tags> <clients> <publish ms> <seconds> <warm-up>
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const {
  OPCUAClient, OPCUACertificateManager, AttributeIds, TimestampsToReturn, MessageSecurityMode, SecurityPolicy, ClientSubscription,
  ClientMonitoredItemGroup,
} = require("node-opcua");

console.log = console.error;
console.warn = console.error;

const [port, tags, clients, publish, seconds, warmUp] = process.argv.slice(2).map(Number);
const monotonicSeconds = () => Number(process.hrtime.bigint()) / 1e9;
// A certificate folder of its own: processes that share the default one race to create it.
const pkiFolder = fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-opcua-fanout-client-"));
const clientCertificateManager = new OPCUACertificateManager({
  rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: true,
});
let count = 0;
const delays = [];
let start = 0;
let end = 0;

async function runSession() {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    connectionStrategy: { maxRetry: 3, initialDelay: 100 },
    clientCertificateManager,
  });
  await client.connect(`opc.tcp://127.0.0.1:${port}`);
  const session = await client.createSession();
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: publish,
    requestedLifetimeCount: 6000,
    requestedMaxKeepAliveCount: 100,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 10,
  });
  const items = [];
  for (let i = 0; i < tags; ++i) items.push({ nodeId: `ns=1;s=R${i}`, attributeId: AttributeIds.Value });
  const group = ClientMonitoredItemGroup.create(subscription, items,
    { samplingInterval: 0, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Neither);
  group.on("changed", (_item, dataValue) => {
    const now = monotonicSeconds();
    if (now < start || now >= end) return;
    if (count++ % 16 === 0) delays.push(Math.round((now - dataValue.value.value) * 1e6));
  });
  return { client, session, subscription };
}

async function main() {
  await clientCertificateManager.initialize();
  start = monotonicSeconds() + 1e9;
  const sessions = await Promise.all(Array.from({ length: clients }, runSession));
  start = monotonicSeconds() + warmUp;
  end = start + seconds;
  await new Promise((resolve) => setTimeout(resolve, (warmUp + seconds) * 1000 + 200));
  process.stdout.write(`count ${count}\n${delays.join("\n")}\n`);
  await Promise.all(sessions.map(async ({ client, session, subscription }) => {
    await subscription.terminate().catch(() => {});
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
  }));
  fs.rmSync(pkiFolder, { recursive: true, force: true });
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(`opcua-fanout client: ${error.message}\n`);
  process.exit(1);
});
