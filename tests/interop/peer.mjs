// A js-libp2p peer for the interop tests, driven by the C++ test through argv, stdin and stdout.
// The second argument picks TCP with Noise or TLS (and yamux), or "quic": QUIC alone ("/quic-v1"),
// which brings its own TLS and streams.
//   node peer.mjs listen <noise|tls|quic>
//       listens on loopback, echoes every "/varbo/1" stream, prints "READY <peer id> <multiaddr>",
//       then answers "peerinfo <peer id>" lines on stdin until stdin closes; reads each "/varbo/last"
//       stream slowly and prints "LAST <bytes> <last eight as JSON> <end|error name>".
//   node peer.mjs bench <noise|tls|quic> <multiaddr with /p2p/> <bytes>
//       dials, sends <bytes> on a "/varbo/sink" stream, waits for the byte count back and prints
//       "BENCH <milliseconds>" (a listener of either implementation answers "/varbo/sink").
//   node peer.mjs dial <noise|tls|quic> <multiaddr with /p2p/> <bytes>
//       dials (through a relay for a /p2p-circuit address), sends <bytes> on a "/varbo/1" stream,
//       checks the echo, checks identify and ping, and prints one result line per check.
//   node peer.mjs relay <noise|tls> [<data limit in bytes>]
//       a circuit relay v2 on loopback (no limits unless given), prints "READY <peer id> <multiaddr>"
//       and relays until stdin closes.
// With PEER_TRANSPORT=ws in the environment the peer listens on WebSocket (and can dial it) instead
// of TCP alone.

// Node 20 lacks Promise.withResolvers, which js-libp2p uses; without it every inbound connection is
// reset. It must exist before the libraries load, hence the dynamic imports below.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

// Node 20 also lacks a global WebSocket, which the WebSocket transport dials with: the `ws` package
// (already there for its listener) stands in. A browser queues each message event as a task, so the
// transport's listener, added once 'open' has resolved, sees the first message; `ws` emits it at
// once, and what a server says first (a multistream-select listener speaks first) would be lost.
// Messages therefore wait here for the first listener.
if (typeof globalThis.WebSocket !== 'function') {
  const { WebSocket: NodeWebSocket } = await import('ws')
  globalThis.WebSocket = class extends NodeWebSocket {
    #early = []
    #listeners = null
    constructor (...args) {
      super(...args)
      this.on('message', (data, isBinary) => {
        const evt = { type: 'message', data: isBinary ? data : data.toString() }
        if (this.#listeners == null) this.#early.push(evt)
        else for (const listener of this.#listeners) listener(evt)
      })
    }

    addEventListener (type, listener, options) {
      if (type !== 'message') return super.addEventListener(type, listener, options)
      this.#listeners ??= []
      this.#listeners.push(listener)
      for (const evt of this.#early.splice(0)) listener(evt)
    }
  }
}

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { webSockets } = await import('@libp2p/websockets')
const { noise } = await import('@chainsafe/libp2p-noise')
const { tls } = await import('@libp2p/tls')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { quic } = await import('@chainsafe/libp2p-quic')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { circuitRelayServer, circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
const { multiaddr } = await import('@multiformats/multiaddr')
const { peerIdFromString } = await import('@libp2p/peer-id')
const readline = await import('node:readline')

const PROTOCOL = '/varbo/1'
const [mode, security, target, size] = process.argv.slice(2)

function pattern (n) {
  const out = new Uint8Array(n)
  for (let i = 0; i < n; i++) out[i] = (i * 31 + 7) & 0xff
  return out
}

async function readAll (stream) {
  const chunks = []
  let total = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    chunks.push(bytes)
    total += bytes.length
  }
  const out = new Uint8Array(total)
  let pos = 0
  for (const c of chunks) { out.set(c, pos); pos += c.length }
  return out
}

async function sendAll (stream, bytes) {
  for (let pos = 0; pos < bytes.length; pos += 65536) {
    if (!stream.send(bytes.subarray(pos, Math.min(pos + 65536, bytes.length)))) await stream.onDrain()
  }
}

const overQuic = security === 'quic'
const overWs = process.env.PEER_TRANSPORT === 'ws'
const relayed = mode === 'dial' && target.includes('/p2p-circuit')
const relayLimit = mode === 'relay' && target !== undefined
  ? { applyDefaultLimit: true, defaultDataLimit: BigInt(target), defaultDurationLimit: 3600000 }
  : { applyDefaultLimit: false }
const listenAddr = overQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : overWs ? '/ip4/127.0.0.1/tcp/0/ws' : '/ip4/127.0.0.1/tcp/0'
const transports = overQuic ? [quic()] : [tcp()]
if (overWs) transports.push(webSockets())
if (relayed) transports.push(circuitRelayTransport())
const node = await createLibp2p({
  addresses: { listen: mode === 'listen' || mode === 'relay' ? [listenAddr] : [] },
  transports,
  connectionEncrypters: overQuic ? [] : [security === 'tls' ? tls() : noise()],
  streamMuxers: overQuic ? [] : [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    ...(mode === 'relay' ? { relay: circuitRelayServer({ reservations: relayLimit }) } : {})
  },
  // Its own pings every 10 s would race the test's ping (one outbound ping stream at a time) and,
  // timing out on a loaded machine, close the connection under the test.
  connectionMonitor: { enabled: false }
})

await node.handle(PROTOCOL, async (stream) => {
  try {
    const data = await readAll(stream)
    await sendAll(stream, data)
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
})

// Counts what arrives and answers with the count as 8 bytes, big-endian.
await node.handle('/varbo/sink', async (stream) => {
  try {
    let total = 0
    for await (const chunk of stream) total += chunk.byteLength
    const reply = new Uint8Array(8)
    new DataView(reply.buffer).setBigUint64(0, BigInt(total))
    stream.send(reply)
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
})

// Reads slowly, as a peer busy between its reads, and prints what arrived: how many bytes, the last
// eight as JSON text, and how the stream ended ("end" or the error's name).
await node.handle('/varbo/last', async (stream) => {
  let total = 0
  let tail = ''
  let ending = 'end'
  try {
    for await (const chunk of stream) {
      const bytes = chunk.subarray()
      total += bytes.length
      tail = (tail + new TextDecoder().decode(bytes.subarray(Math.max(0, bytes.length - 8)))).slice(-8)
      await new Promise((resolve) => setTimeout(resolve, 2))
    }
  } catch (err) {
    ending = err.name
  }
  console.log(`LAST ${total} ${JSON.stringify(tail)} ${ending}`)
})

function peerInfo (id) {
  return node.peerStore.get(peerIdFromString(id)).then(
    (p) => `PEERINFO protocols=${p.protocols.join(',')} agent=${new TextDecoder().decode(p.metadata.get('AgentVersion') ?? new Uint8Array())}`,
    (err) => `PEERINFO error=${err.message}`)
}

if (mode === 'relay') {
  console.log(`READY ${node.peerId.toString()} ${node.getMultiaddrs()[0].toString()}`)
  const lines = readline.createInterface({ input: process.stdin })
  for await (const line of lines) void line
  await node.stop()
  process.exit(0)
} else if (mode === 'listen') {
  console.log(`READY ${node.peerId.toString()} ${node.getMultiaddrs()[0].toString()}`)
  const lines = readline.createInterface({ input: process.stdin })
  for await (const line of lines) {
    const [cmd, arg] = line.trim().split(' ')
    if (cmd === 'peerinfo') console.log(await peerInfo(arg))
  }
  await node.stop()
  process.exit(0)
} else if (mode === 'bench') {
  const addr = multiaddr(target)
  const chunk = pattern(1024 * 1024)
  const stream = await node.dialProtocol(addr, '/varbo/sink')
  const start = process.hrtime.bigint()
  for (let sent = 0; sent < Number(size); sent += chunk.length) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
  await stream.close()
  const reply = await readAll(stream)
  const ms = Number(process.hrtime.bigint() - start) / 1e6
  const count = reply.length === 8 ? new DataView(reply.buffer, reply.byteOffset).getBigUint64(0) : -1n
  console.log(count === BigInt(size) ? `BENCH ${ms}` : `BENCH FAIL ${count}`)
  await node.stop()
  process.exit(0)
} else {
  const addr = multiaddr(target)
  const expected = pattern(Number(size))
  try {
    const stream = await node.dialProtocol(addr, PROTOCOL)
    const [, echoed] = await Promise.all([
      sendAll(stream, expected).then(() => stream.close()),
      readAll(stream)
    ])
    const same = echoed.length === expected.length && echoed.every((b, i) => b === expected[i])
    console.log(same ? `ECHO OK ${echoed.length}` : `ECHO FAIL got ${echoed.length} bytes`)
  } catch (err) {
    console.log(`ECHO FAIL ${err.message}`)
  }
  try {
    // js's own 10 s limits are met on a loaded machine; a hang still ends the test.
    const rtt = await node.services.ping.ping(addr, { signal: AbortSignal.timeout(120000) })
    console.log(`PING OK ${rtt}`)
  } catch (err) {
    console.log(`PING FAIL ${err.message}`)
  }
  // Identify runs by itself on every new connection; wait for its record to land.
  const id = addr.getComponents().find((c) => c.name === 'p2p').value
  let info = ''
  for (let i = 0; i < 50; i++) {
    info = await peerInfo(id)
    if (info.includes(PROTOCOL)) break
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  console.log(info)
  await node.stop()
  process.exit(0)
}
