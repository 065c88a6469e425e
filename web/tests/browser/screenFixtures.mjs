// Fixtures of the devices, DDNS, settings and audit journeys: free
// subdomains from the fake hub, the status of a local Tailscale client and
// waits for the provider's records.
import { assert } from './harness.mjs'

export const LANGS = ['en', 'zh-CN', 'zh-TW']

export async function claimFreeZone(sys, prefix) {
  const claim = await sys.claimFree(prefix)
  const zone = await sys.zoneNamed(claim.fqdn)
  assert(zone, `zone of ${claim.fqdn}`)
  return zone
}

// A free zone with a DDNS record that its provider does not hold yet (the
// public address 203.0.113.9 already measured): a change that the cloud
// difference lists. Answers the zone.
export async function zoneWithPendingRecord(sys, prefix, host) {
  const zone = await claimFreeZone(sys, prefix)
  const source = await sys.addressSource('203.0.113.9', 'Local Public IP')
  await sys.api('POST', `/api/v1/sources/${source.id}/sync`)
  await sys.api('POST', '/api/v1/dns/records/ddns', {
    source_id: source.id, zone_id: zone.id, record_name: host, record_type: 'A', ttl: 0, enabled: true,
  })
  return zone
}

// The records the zone's provider holds now.
export async function providerRecords(sys, zoneID) {
  const answer = await sys.api('GET', `/api/v1/zones/${zoneID}/managed-records`)
  return answer.records ?? []
}

// Adds DDNS records number `from` to `to - 1` (host-00000, host-00001...)
// in the zone, a few requests at a time; enabled(n) says whether record n
// is enabled.
export async function addDDNSRecords(sys, zone, source, from, to, enabled = () => true) {
  let next = from
  async function worker() {
    while (next < to) {
      const n = next++
      await sys.api('POST', '/api/v1/dns/records/ddns', {
        source_id: source.id,
        zone_id: zone.id,
        record_name: `host-${String(n).padStart(5, '0')}`,
        record_type: 'A',
        ttl: 0,
        enabled: enabled(n),
      })
    }
  }
  await Promise.all(Array.from({ length: 4 }, worker))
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

// The status a running local Tailscale client prints, with the given peers.
export function tailnetStatus(peerCount) {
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
  return {
    BackendState: 'Running',
    MagicDNSSuffix: 'tail1234.ts.net',
    Self: { ID: 'n0', HostName: 'desk', DNSName: 'desk.tail1234.ts.net.', TailscaleIPs: ['100.64.0.200'], Online: true },
    Peer: peers,
  }
}

// Fails when a catalogue key shows raw on the page.
export async function assertNoRawKeys(page, groups) {
  const text = await page.locator('body').innerText()
  const pattern = new RegExp(`\\b(${groups.join('|')})\\.[a-zA-Z_]+\\.?[a-zA-Z_]*`)
  const m = text.match(pattern)
  assert(!m, `raw catalogue key on the page: ${m?.[0]}`)
}
