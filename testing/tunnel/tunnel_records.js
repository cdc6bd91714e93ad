// The candidate records of the tunnel's start request and response, to and
// from the candidate attribute text: transport and type travel as numbers.
//
// "candidate:<foundation> <component> <transport> <priority> <address> <port>
// typ <type> [raddr <a> rport <p>] [tcptype <t>]"
const protocols = { udp: 1, tcp: 2 };
const types = { host: 1, srflx: 2, prflx: 3, relay: 4 };
const name = (table, n) => Object.keys(table).find((k) => table[k] === n) || "unknown";

function toRecord(text) {
  const f = text.replace(/^a=/, "").replace(/^candidate:/, "").trim().split(/\s+/);
  const c = {
    foundation: f[0],
    priority: Number(f[3]),
    address: f[4],
    protocol: protocols[f[2].toLowerCase()] || 0,
    port: Number(f[5]),
    type: types[f[7]] || 0,
    component: Number(f[1]),
    relatedAddress: "",
    relatedPort: 0,
    tcpType: "",
  };
  for (let i = 8; i + 1 < f.length; i += 2) {
    if (f[i] === "raddr") c.relatedAddress = f[i + 1];
    if (f[i] === "rport") c.relatedPort = Number(f[i + 1]);
    if (f[i] === "tcptype") c.tcpType = f[i + 1];
  }
  return c;
}

function fromRecord(c) {
  let text = `candidate:${c.foundation} ${c.component} ${name(protocols, c.protocol)} ${c.priority} ${c.address} ${c.port} typ ${name(types, c.type)}`;
  if (c.relatedAddress) text += ` raddr ${c.relatedAddress} rport ${c.relatedPort}`;
  if (c.tcpType) text += ` tcptype ${c.tcpType}`;
  return text;
}

// The records of every candidate line of an SDP text.
const sdpRecords = (sdp) =>
  sdp
    .split(/\r?\n/)
    .filter((l) => l.startsWith("a=candidate:"))
    .map(toRecord);

// The loopback-only configuration of the tests' peers.
const loopbackConfig = {
  iceServers: [],
  iceUseIpv4: false,
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ["127.0.0.1"],
  iceInterfaceAddresses: { udp4: "127.0.0.1" },
};

// Resolves once gathering is complete, or after 10 s.
const gathered = (pc) =>
  new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") resolve();
    pc.iceGatheringStateChange.subscribe((s) => s === "complete" && resolve());
    setTimeout(resolve, 10000);
  });

module.exports = { toRecord, fromRecord, sdpRecords, loopbackConfig, gathered };
