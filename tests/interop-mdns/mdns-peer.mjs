// A js-libp2p node with multicast-DNS discovery under the service tag "/varbo/1", run by
// run-in-namespace inside a test network namespace. It writes its own peer ID and one more valid peer
// ID for our side to announce, reports when it discovers that peer, and stays until both sides are done.
//
//   node mdns-peer.mjs DIR TIMEOUT_MS
//
// DIR/js-peer-id and DIR/our-peer-id are written at start; DIR/done/<js peer id> once our peer is found.

// Node 20 lacks Promise.withResolvers; js-libp2p needs it.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

import { writeFileSync, renameSync, readdirSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'

const [dir, timeoutText] = process.argv.slice(2)
const timeoutMs = Number(timeoutText ?? 20000)
const started = Date.now()

function writeAtomically (path, text) {
  writeFileSync(path + '.tmp', text)
  renameSync(path + '.tmp', path)
}

const ours = peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
const node = await createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: '/varbo/1' })]
})
const me = node.peerId.toString()
mkdirSync(join(dir, 'done'), { recursive: true })

let found = false
node.addEventListener('peer:discovery', (event) => {
  const id = event.detail.id.toString()
  const addrs = event.detail.multiaddrs.map((a) => a.toString()).join(' ')
  console.log(`js found ${id} after ${Date.now() - started} ms: ${addrs}`)
  if (id === ours && !found) {
    found = true
    writeAtomically(join(dir, 'done', me), 'done\n')
  }
})

writeAtomically(join(dir, 'our-peer-id'), ours + '\n')
writeAtomically(join(dir, 'js-peer-id'), me + '\n')
console.log(`js node ${me} listening on ${node.getMultiaddrs().map((a) => a.toString()).join(' ')}`)

const deadline = started + timeoutMs
while (Date.now() < deadline && !(found && readdirSync(join(dir, 'done')).length >= 2)) {
  await new Promise((resolve) => setTimeout(resolve, 50))
}
await node.stop()
if (!found) {
  console.log(`FAIL: js did not discover ${ours} within ${timeoutMs} ms`)
  process.exit(1)
}
console.log('js discovered our peer')
process.exit(0)
