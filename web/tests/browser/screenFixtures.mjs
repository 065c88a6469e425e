// Fixtures of the devices, DDNS, settings and audit journeys: a loopback
// address-echo server for the public-address probe, a scripted local
// Tailscale client and free subdomains from the fake hub.
import { createServer } from 'node:http'
import { chmod, mkdtemp, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { assert } from './harness.mjs'

export const LANGS = ['en', 'zh-CN', 'zh-TW']
export const FREE_BASE = 'free.example.test'

// Answers every request with the address as plain text.
export async function startEchoServer(address) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    res.end(address)
  })
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok))
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((ok) => server.close(ok)) }
}

// A wan-ip source that asks only the echo server (never the built-in pool).
export function echoSourceBody(echoURL, name = 'Local Public IP') {
  return {
    type: 'wan-ip',
    name,
    config: {
      ipv4: { enabled: true, override: true, api_urls: [echoURL] },
      ipv6: { enabled: false, override: false, api_urls: [] },
    },
    enabled: true,
  }
}

export async function claimFreeZone(sys, prefix) {
  const claim = await sys.api('POST', '/api/v1/hub/claim', { base_domain: FREE_BASE, prefix })
  const zones = await sys.api('GET', '/api/v1/zones')
  const zone = zones.zones.find((z) => z.name === claim.fqdn)
  assert(zone, `zone of ${claim.fqdn}`)
  return zone
}

// The records the zone's provider holds now.
export async function providerRecords(sys, zoneID) {
  const answer = await sys.api('GET', `/api/v1/zones/${zoneID}/managed-records`)
  return answer.records ?? []
}

export async function waitFor(what, fn, ms = 20000) {
  const deadline = Date.now() + ms
  for (;;) {
    const value = await fn()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`${what}: not reached within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 150))
  }
}

// A directory holding a `tailscale` script that prints a running client's
// status with the given peers.
export async function scriptedTailscale(peerCount) {
  const dir = await mkdtemp(join(tmpdir(), 'quorel-ts-'))
  const peers = {}
  for (let i = 1; i <= peerCount; i++) {
    const name = i === 1 ? 'laptop' : `dev-${String(i).padStart(2, '0')}`
    peers[`nodekey:${i}`] = {
      ID: `n${i}`,
      HostName: name,
      DNSName: `${name}.tail1234.ts.net.`,
      TailscaleIPs: [`100.64.0.${i}`],
      Online: i % 3 !== 0,
      LastSeen: '2025-01-31T08:00:00Z',
    }
  }
  const status = {
    BackendState: 'Running',
    MagicDNSSuffix: 'tail1234.ts.net',
    Self: { ID: 'n0', HostName: 'desk', DNSName: 'desk.tail1234.ts.net.', TailscaleIPs: ['100.64.0.200'], Online: true },
    Peer: peers,
  }
  await writeFile(join(dir, 'status.json'), JSON.stringify(status))
  const script = join(dir, 'tailscale')
  await writeFile(script, `#!/bin/sh\ncat "${join(dir, 'status.json')}"\n`)
  await chmod(script, 0o755)
  return dir
}

// Fails when a catalogue key shows raw on the page.
export async function assertNoRawKeys(page, groups) {
  const text = await page.locator('body').innerText()
  const pattern = new RegExp(`\\b(${groups.join('|')})\\.[a-zA-Z_]+\\.?[a-zA-Z_]*`)
  const m = text.match(pattern)
  assert(!m, `raw catalogue key on the page: ${m?.[0]}`)
}
