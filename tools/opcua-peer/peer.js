#!/usr/bin/env node
// An OPC UA server on 127.0.0.1 for the client tests: SecurityPolicy None, anonymous users
// (unless the address space says otherwise; "security" there names the policies, modes and
// user names with passwords it serves instead), nodes from a JSON file, driven by commands on
// stdin. Prints "READY <port>" once it listens; exits on "exit", on the end of stdin, or on
// SIGTERM. Its certificates live in a private temporary folder that goes with it.
//
//   node peer.js <port> <address-space.json>
//
// Commands, one per line:
//   set <node> <json value>     the value of a variable (its id without "ns=1;s=")
//   alarm raise|clear|ack       the alarm condition: active, inactive, acknowledged (each an event)
//   alarm change <severity>     a new severity of the active alarm (an event)
//   alarm branch                a branch that keeps the alarm's present state (an event of it)
//   alarm acked                 OK when the alarm is acknowledged, else ERROR
//   alarm branches <n>          OK when the alarm has n branches beside its present state
//   long <n> raise|acked        as alarm raise and alarm acked, for a condition of the alarm's
//                               source whose node id is a string of n characters (made at first use)
//   add <id> <path> <type> <json value>   a variable that did not exist before
//   event <severity> <message>  a BaseEventType event from the Server object
//   bulk <ms>                   every bulk variable changes every <ms> (0 stops)
//   exit
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const {
  OPCUAServer, OPCUACertificateManager, SecurityPolicy, MessageSecurityMode, Variant, DataType,
  VariantArrayType, StatusCodes, AccessLevelFlag, coerceLocalizedText, coerceQualifiedName,
  resolveNodeId,
} = require("node-opcua");

// The library's own messages go to stderr: stdout carries only this peer's answers.
console.log = console.error;
console.warn = console.error;

function fail(text) {
  process.stderr.write(`opcua-peer: ${text}\n`);
  process.exit(1);
}

const [portText, spaceFile] = process.argv.slice(2);
const port = Number(portText);
if (!Number.isInteger(port) || port <= 0 || port > 65535 || !spaceFile) {
  fail("usage: peer.js <port> <address-space.json>");
}
let space;
try {
  space = JSON.parse(fs.readFileSync(spaceFile, "utf8"));
} catch (error) {
  fail(`cannot read ${spaceFile}: ${error.message}`);
}

const pkiFolder = fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-opcua-peer-"));
function removePki() {
  fs.rmSync(pkiFolder, { recursive: true, force: true });
}

// JSON cannot carry every built-in type as such: 64-bit integers come as decimal texts,
// ByteStrings as base64, dates as ISO texts, the rest as their usual text or object form.
function coerceScalar(type, json) {
  switch (type) {
    case "Int64":
    case "UInt64": {
      const big = BigInt(json);
      const mask = (1n << 64n) - 1n;
      const bits = big & mask;
      const high = Number(bits >> 32n);
      const low = Number(bits & 0xffffffffn);
      return [high, low];
    }
    case "DateTime": return new Date(json);
    case "ByteString": return Buffer.from(json, "base64");
    case "LocalizedText": return coerceLocalizedText(json);
    case "QualifiedName": return coerceQualifiedName(json);
    case "NodeId": return resolveNodeId(json);
    case "StatusCode": return StatusCodes[json] || StatusCodes.Good;
    default: return json;
  }
}

function makeVariant(type, json, dimensions) {
  const dataType = DataType[type];
  if (dataType === undefined) throw new Error(`unknown type ${type}`);
  if (!Array.isArray(json)) {
    return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: coerceScalar(type, json) });
  }
  const value = json.map((element) => coerceScalar(type, element));
  if (dimensions) {
    return new Variant({ dataType, arrayType: VariantArrayType.Matrix, dimensions, value });
  }
  return new Variant({ dataType, arrayType: VariantArrayType.Array, value });
}

async function main() {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiFolder, "own"), automaticallyAcceptUnknownCertificate: true,
  });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiFolder, "user"), automaticallyAcceptUnknownCertificate: true,
  });
  const security = space.security || {};
  const users = security.users || {};
  const server = new OPCUAServer({
    port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    // Its certificate then names the address the clients reach it at, as clients check.
    alternateHostname: "127.0.0.1",
    securityPolicies: (security.policies || ["None"]).map((name) => SecurityPolicy[name]),
    securityModes: (security.modes || ["None"]).map((name) => MessageSecurityMode[name]),
    allowAnonymous: space.anonymous !== false,
    serverCertificateManager: certificateManager,
    userCertificateManager,
    userManager: { isValidUser: (userName, password) => users[userName] !== undefined && users[userName] === password },
  });
  await server.initialize();

  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.registerNamespace(space.namespace || "urn:zorvik:opcua-peer");
  const folders = new Map();
  function folderOf(segments) {
    let parent = addressSpace.rootFolder.objects;
    let key = "";
    for (const segment of segments) {
      key += `/${segment}`;
      if (!folders.has(key)) {
        folders.set(key, namespace.addFolder(parent, { browseName: segment, nodeId: `s=${key.slice(1)}` }));
      }
      parent = folders.get(key);
    }
    return parent;
  }

  const variables = new Map();
  function addVariable(spec) {
    const segments = spec.path.split("/");
    const name = segments.pop();
    const state = { variant: makeVariant(spec.type, spec.value, spec.dimensions) };
    const access = spec.access || "rw";
    const writable = access === "rw";
    const node = namespace.addVariable({
      organizedBy: folderOf(segments),
      browseName: name,
      nodeId: `s=${spec.id}`,
      dataType: spec.type,
      valueRank: spec.dimensions ? spec.dimensions.length : Array.isArray(spec.value) ? 1 : -1,
      arrayDimensions: spec.dimensions || null,
      accessLevel: writable ? AccessLevelFlag.CurrentRead | AccessLevelFlag.CurrentWrite : AccessLevelFlag.CurrentRead,
      userAccessLevel: writable ? AccessLevelFlag.CurrentRead | AccessLevelFlag.CurrentWrite : AccessLevelFlag.CurrentRead,
      minimumSamplingInterval: 50,
      value: {
        get: () => state.variant,
        set: (variant) => {
          // A node that accepts writes but keeps its value.
          if (!spec.keepsValue) state.variant = variant;
          return StatusCodes.Good;
        },
      },
    });
    variables.set(spec.id, { spec, state, node });
    return variables.get(spec.id);
  }
  function setValue(id, json) {
    const entry = variables.get(id);
    if (!entry) throw new Error(`no variable ${id}`);
    entry.state.variant = makeVariant(entry.spec.type, json, entry.spec.dimensions);
    entry.node.touchValue();
  }

  for (const spec of space.variables || []) addVariable(spec);

  for (const spec of space.counters || []) {
    const entry = addVariable({ id: spec.id, path: spec.path, type: "UInt32", value: 0, access: "r" });
    setInterval(() => setValue(spec.id, (entry.state.variant.value + 1) >>> 0), spec.intervalMs || 100);
  }

  for (const spec of space.methods || []) {
    const segments = spec.path.split("/");
    const name = segments.pop();
    const method = namespace.addMethod(folderOf(segments), {
      browseName: name,
      nodeId: `s=${spec.id}`,
      inputArguments: [
        { name: "a", dataType: DataType.Double },
        { name: "b", dataType: DataType.Double },
      ],
      outputArguments: [{ name: "sum", dataType: DataType.Double }],
    });
    method.bindMethod((inputArguments, context, callback) => {
      const sum = inputArguments[0].value + inputArguments[1].value;
      callback(null, {
        statusCode: StatusCodes.Good,
        outputArguments: [new Variant({ dataType: DataType.Double, value: sum })],
      });
    });
  }

  const bulk = [];
  if (space.bulk) {
    for (let i = 0; i < space.bulk.count; ++i) {
      bulk.push(addVariable({ id: `${space.bulk.folder}.${i}`, path: `${space.bulk.folder}/V${i}`, type: "Double", value: 0 }));
    }
  }
  let bulkTimer = null;
  let bulkRound = 0;
  function setBulkRate(ms) {
    if (bulkTimer) clearInterval(bulkTimer);
    bulkTimer = null;
    if (ms > 0) {
      bulkTimer = setInterval(() => {
        ++bulkRound;
        for (const entry of bulk) setValue(entry.spec.id, bulkRound);
      }, ms);
    }
  }

  let alarm = null;
  let alarmSource = null;
  let alarmInput = null;
  const longConditions = new Map();
  if (space.alarm) {
    // Binds Acknowledge, ConditionRefresh and the other condition methods.
    addressSpace.installAlarmsAndConditionsService();
    const segments = space.alarm.path.split("/");
    const name = segments.pop();
    const source = namespace.addObject({
      organizedBy: folderOf(segments),
      browseName: name,
      nodeId: `s=${space.alarm.id}`,
      eventNotifier: 1,
      eventSourceOf: addressSpace.rootFolder.objects.server,
    });
    const input = addVariable({ id: `${space.alarm.id}.Input`, path: `${space.alarm.path}Input`, type: "Boolean", value: false, access: "r" });
    alarmSource = source;
    alarmInput = input;
    alarm = namespace.instantiateAlarmCondition("AlarmConditionType", {
      componentOf: source,
      conditionSource: source,
      browseName: `${name}Alarm`,
      inputNode: input.node,
    });
    alarm.setEnabledState(true);
  }

  function longCondition(length) {
    if (!alarm) throw new Error("no alarm in the address space");
    if (!Number.isInteger(length) || length < 1) throw new Error("a length of a node id is a positive number");
    if (!longConditions.has(length)) {
      const condition = namespace.instantiateAlarmCondition("AlarmConditionType", {
        componentOf: alarmSource,
        conditionSource: alarmSource,
        browseName: `Long${length}Alarm`,
        nodeId: `s=${"L".repeat(length)}`,
        inputNode: alarmInput.node,
      });
      condition.setEnabledState(true);
      longConditions.set(length, condition);
    }
    return longConditions.get(length);
  }

  function command(line) {
    const words = line.trim().split(/\s+/);
    const rest = line.trim().slice(words[0].length).trim();
    switch (words[0]) {
      case "": return;
      case "set": {
        const valueText = rest.slice(words[1].length).trim();
        setValue(words[1], JSON.parse(valueText));
        return;
      }
      case "alarm":
        if (!alarm) throw new Error("no alarm in the address space");
        if (words[1] === "raise") {
          alarm.activateAlarm();
          alarm.raiseNewCondition({ severity: 800, message: "Alarm raised", retain: true });
        } else if (words[1] === "clear") {
          const current = alarm.currentBranch();
          alarm.deactivateAlarm(!current.getAckedState());
          alarm.raiseNewCondition({ severity: current.getSeverity(), message: "Alarm cleared", retain: !current.getAckedState() });
        } else if (words[1] === "change") {
          alarm.raiseNewCondition({ severity: Number(words[2]), message: "Alarm changed", retain: true });
        } else if (words[1] === "branch") {
          const branch = alarm.createBranch();
          branch.setRetain(true);
          alarm.raiseNewBranchState(branch);
        } else if (words[1] === "ack") {
          alarm.acknowledgeAndAutoConfirmBranch(alarm.currentBranch(), "acknowledged by the peer");
        } else if (words[1] === "acked") {
          if (!alarm.ackedState.getValue()) throw new Error("the alarm is not acknowledged");
        } else if (words[1] === "branches") {
          const count = alarm.getBranchCount();
          if (count !== Number(words[2])) throw new Error(`the alarm has ${count} branches`);
        } else {
          throw new Error(`unknown alarm command ${words[1]}`);
        }
        return;
      case "long": {
        const condition = longCondition(Number(words[1]));
        if (words[2] === "raise") {
          condition.activateAlarm();
          condition.raiseNewCondition({ severity: 800, message: "Long alarm raised", retain: true });
        } else if (words[2] === "acked") {
          if (!condition.ackedState.getValue()) throw new Error("the condition is not acknowledged");
        } else {
          throw new Error(`unknown long command ${words[2]}`);
        }
        return;
      }
      case "event":
        addressSpace.rootFolder.objects.server.raiseEvent("BaseEventType", {
          severity: { dataType: DataType.UInt16, value: Number(words[1]) },
          message: { dataType: DataType.LocalizedText, value: { text: rest.slice(words[1].length).trim() } },
        });
        return;
      case "add": {
        if (variables.has(words[1])) throw new Error(`variable ${words[1]} exists`);
        const valueText = rest.split(/\s+/).slice(3).join(" ");
        addVariable({ id: words[1], path: words[2], type: words[3], value: JSON.parse(valueText) });
        return;
      }
      case "bulk":
        setBulkRate(Number(words[1]));
        return;
      case "exit":
        shutDown(0);
        return;
      default:
        throw new Error(`unknown command ${words[0]}`);
    }
  }

  let closing = false;
  async function shutDown(code) {
    if (closing) return;
    closing = true;
    setBulkRate(0);
    await server.shutdown(0);
    removePki();
    process.exit(code);
  }

  await server.start();
  process.stdout.write(`READY ${port}\n`);
  const input = readline.createInterface({ input: process.stdin });
  input.on("line", (line) => {
    try {
      command(line);
      process.stdout.write("OK\n");
    } catch (error) {
      process.stdout.write(`ERROR ${error.message}\n`);
    }
  });
  input.on("close", () => shutDown(0));
  process.on("SIGTERM", () => shutDown(0));
}

main().catch((error) => {
  removePki();
  fail(error.message);
});
