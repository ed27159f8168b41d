// A backup server's announcement for the console's "Scan": joins a multicast group at a port of
// its own and answers every query for the backup service, by unicast to the asker, with one
// reply naming each server (PTR answers, then SRV and A records as additional records).
//   const r = await startResponder("239.255.70.1", [{ name, host, ip, port }]);
//   agent configuration: console.discoveryAddr = r.addr
import dgram from "node:dgram";

export const service = "_fernhollow._tcp.local.";

function nameBytes(name) {
  const out = [];
  for (const label of name.split(".").filter(Boolean)) {
    const b = Buffer.from(label, "utf8");
    out.push(Buffer.from([b.length]), b);
  }
  out.push(Buffer.from([0]));
  return Buffer.concat(out);
}

function record(owner, type, data) {
  const head = Buffer.alloc(10);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(0x8001, 2); // class IN, cache flush
  head.writeUInt32BE(120, 4);
  head.writeUInt16BE(data.length, 8);
  return Buffer.concat([nameBytes(owner), head, data]);
}

export function reply(servers) {
  const answers = [];
  const extra = [];
  for (const s of servers) {
    const instance = s.name + "." + service;
    answers.push(record(service, 12, nameBytes(instance)));
    const srv = Buffer.alloc(6);
    srv.writeUInt16BE(s.port, 4);
    extra.push(record(instance, 33, Buffer.concat([srv, nameBytes(s.host)])));
    extra.push(record(s.host, 1, Buffer.from(s.ip.split(".").map(Number))));
  }
  const header = Buffer.alloc(12);
  header.writeUInt16BE(0x8400, 2); // response, authoritative
  header.writeUInt16BE(answers.length, 6);
  header.writeUInt16BE(extra.length, 10);
  return Buffer.concat([header, ...answers, ...extra]);
}

// The question of a query as "name type", or null when the datagram is not a one-question query.
export function question(msg) {
  if (msg.length < 12 || msg[2] & 0x80 || msg.readUInt16BE(4) !== 1) return null;
  const labels = [];
  let i = 12;
  while (i < msg.length && msg[i] !== 0) {
    const n = msg[i];
    if (n > 63 || i + 1 + n > msg.length) return null;
    labels.push(msg.subarray(i + 1, i + 1 + n).toString("utf8"));
    i += 1 + n;
  }
  if (i + 5 > msg.length) return null;
  return labels.join(".") + ". " + msg.readUInt16BE(i + 1);
}

export function startResponder(group, servers) {
  const sock = dgram.createSocket({ type: "udp4", reuseAddr: true });
  const queries = [];
  const answer = reply(servers);
  sock.on("message", (msg, from) => {
    const q = question(msg);
    queries.push(q);
    if (q === service + " 12") sock.send(answer, from.port, from.address);
  });
  return new Promise((resolve, reject) => {
    sock.once("error", reject);
    sock.bind(0, () => {
      // The agent sends on every multicast interface and on the default route; joining on the
      // default interface is enough to hear it, loopback as well where the system allows.
      sock.addMembership(group);
      try {
        sock.addMembership(group, "127.0.0.1");
      } catch {}
      const port = sock.address().port;
      resolve({
        addr: group + ":" + port,
        queries,
        close: () => new Promise((r) => sock.close(r)),
      });
    });
  });
}
