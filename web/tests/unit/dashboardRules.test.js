import { describe, expect, it, vi } from 'vitest'
import {
  buildAttention,
  buildCounters,
  buildLeaseAlerts,
  buildRows,
  loadAllNodes,
  refreshOutcome,
  syncLine,
} from '../../src/components/dashboard/dashboardRules.js'

// A translate function that shows the key and its values.
const t = (key, values) => (values ? `${key}${JSON.stringify(values)}` : key)

const zone = (id, enabled = true, prefix = '') => ({ id, name: `${id}.example.com`, record_prefix: prefix, enabled })

describe('buildRows', () => {
  const zones = [zone('z1'), zone('z2', false), zone('z3', true, 'home')]
  const nodes = [
    { id: 'n1', hostname: 'Laptop', ipv4: '100.64.0.1', ipv6: 'fd7a::1' },
    { id: 'n2', hostname: '', display_name: 'phone.tail.ts.net', ipv6: 'fd7a::2' },
    { id: 'n3', hostname: '', display_name: '' },
  ]
  const pub = (id, node_id, record_type, extra = {}) => ({ id, zone_id: 'z1', node_id, record_type, enabled: true, ...extra })
  const ddns = (id, extra) => ({ id, zone_id: 'z1', record_type: 'A', enabled: true, record_name: `${id}.z1.example.com`, ...extra })

  it.each([
    ['auto with both addresses', pub('p', 'n1', 'auto'), { domain: 'laptop.z1.example.com', type: 'A / AAAA', target: '100.64.0.1 / fd7a::1', dot: 'online' }],
    ['auto with only IPv6', pub('p', 'n2', 'auto'), { domain: 'phone.z1.example.com', target: 'fd7a::2', dot: 'online', label: 'dashboard.status.active' }],
    ['no address', pub('p', 'n3', 'auto'), { domain: 'node.z1.example.com', target: '-', dot: 'pending', label: 'dashboard.status.waitingIp', tone: 'warning' }],
    ['A without IPv4', pub('p', 'n2', 'A'), { target: '-', dot: 'pending' }],
    ['own record name', pub('p', 'n1', 'A', { record_name: 'x.z1.example.com' }), { domain: 'x.z1.example.com', target: '100.64.0.1' }],
    ['zone with a prefix', pub('p', 'n1', 'AAAA', { zone_id: 'z3' }), { domain: 'laptop.home.z3.example.com', target: 'fd7a::1' }],
    ['disabled zone', pub('p', 'n1', 'A', { zone_id: 'z2' }), { dot: 'offline', label: 'dashboard.status.paused', tone: 'muted' }],
    ['missing zone', pub('p', 'n1', 'A', { zone_id: 'gone' }), { domain: 'laptop', dot: 'offline' }],
  ])('publication: %s', (_, p, want) => {
    const [row] = buildRows({ zones, nodes, publications: [p], ddnsRecords: [] }, t, 'en')
    expect(row).toMatchObject({ id: 'node:p', kind: 'Tailscale', ...want })
  })

  it.each([
    ['active', ddns('a', { current_ip: '1.2.3.4' }), { target: '1.2.3.4', dot: 'online' }],
    ['per-family address', ddns('a', { record_type: 'AAAA', current_ipv6: '2001:db8::1' }), { target: '2001:db8::1', dot: 'online' }],
    ['read error', ddns('a', { current_ip: '1.2.3.4', read_error: 'boom' }), { dot: 'error', label: 'dashboard.status.probeError', tone: 'danger' }],
    ['waiting for IPv6', ddns('a', { record_type: 'AAAA' }), { target: 'dashboard.status.pending', dot: 'pending', label: 'dashboard.status.waitingFamily{"family":"IPv6"}' }],
    ['enabled record in a disabled zone', ddns('a', { zone_id: 'z2', current_ip: '1.2.3.4' }), { dot: 'offline', label: 'dashboard.status.paused' }],
  ])('DDNS record: %s', (_, r, want) => {
    const [row] = buildRows({ zones, nodes, publications: [], ddnsRecords: [r] }, t, 'en')
    expect(row).toMatchObject({ id: 'ddns:a', kind: 'DDNS', ...want })
  })

  it('skips retired entries and sorts by domain', () => {
    const rows = buildRows(
      {
        zones,
        nodes,
        publications: [pub('p1', 'n1', 'A'), pub('p2', 'n2', 'A', { retired_at: '2026-01-01T00:00:00Z' })],
        ddnsRecords: [ddns('b'), ddns('a'), ddns('c', { retired_at: 'x' })],
      },
      t,
      'en',
    )
    expect(rows.map((r) => r.id)).toEqual(['ddns:a', 'ddns:b', 'node:p1'])
  })
})

describe('buildCounters', () => {
  it('counts enabled zones, online devices and rows by state', () => {
    const rows = [{ dot: 'online' }, { dot: 'online' }, { dot: 'pending' }, { dot: 'error' }, { dot: 'offline' }]
    expect(buildCounters({ zones: [zone('a'), zone('b', false)], nodeTotal: 5, onlineCount: 3, rows })).toEqual({
      zonesEnabled: 1,
      zonesTotal: 2,
      showZonesTotal: true,
      nodesOnline: 3,
      nodesTotal: 5,
      recordsActive: 2,
      recordsAttention: 2,
    })
  })
})

describe('buildAttention', () => {
  const lease = (record_count, max_records, extra = {}) => ({ zone_id: 'z1', fqdn: 'a.free.test', record_count, max_records, ...extra })
  it.each([
    ['nothing wrong', { lastRun: { result: 'succeeded' }, rows: [], leases: [lease(16, 20)] }, []],
    ['exactly 0.85 of the quota', { rows: [], leases: [lease(17, 20)] }, [['quota', 'warning']]],
    ['over quota', { rows: [], leases: [lease(20, 20, { quota_exceeded: true }), lease(20, 20)] }, [['quota', 'error']]],
    ['no quota known', { rows: [], leases: [lease(5, 0)] }, []],
    [
      'every kind in order',
      { lastRun: { result: 'partial' }, rows: [{ dot: 'pending' }, { dot: 'error' }], leases: [lease(19, 20)] },
      [['sync', 'warning'], ['pending', 'warning'], ['probe', 'error'], ['quota', 'warning']],
    ],
    ['a failed run', { lastRun: { result: 'failed' }, rows: [] }, [['sync', 'error']]],
  ])('%s', (_, input, want) => {
    expect(buildAttention(input, t).map((i) => [i.key, i.level])).toEqual(want)
  })
})

describe('buildLeaseAlerts', () => {
  const zones = [zone('z1'), zone('z2'), zone('z3', false)]
  const lease = (zone_id, extra) => ({ zone_id, fqdn: `${zone_id}.free.test`, record_count: 20, max_records: 20, ...extra })
  it.each([
    ['suspended', [lease('z1', { status: 'suspended' })], [], [], ['dash:z1:suspended']],
    ['root disabled', [lease('z1', { status: 'root_disabled' })], [], [], ['dash:z1:root_disabled']],
    ['invalid token', [lease('z1', { status: 'invalid_token', quota_exceeded: true })], [], [], ['dash:z1:invalid']],
    ['over quota', [lease('z1', { status: 'active', quota_exceeded: true })], [], [], ['dash:z1:quota:20']],
    [
      'over quota with a server notice',
      [lease('z1', { quota_exceeded: true })],
      [{ kind: 'quota_auto_disabled', zone_id: 'z1' }],
      [],
      [],
    ],
    ['closed in this session', [lease('z1', { quota_exceeded: true })], [], ['dash:z1:quota:20'], []],
    ['closed at an older limit', [lease('z1', { quota_exceeded: true, max_records: 30 })], [], ['dash:z1:quota:20'], ['dash:z1:quota:30']],
    ['zone disabled', [lease('z3', { status: 'suspended' })], [], [], []],
  ])('%s', (_, leases, notices, dismissed, want) => {
    expect(buildLeaseAlerts({ leases, zones, notices, dismissed }, t).map((a) => a.key)).toEqual(want)
  })
})

describe('loadAllNodes', () => {
  it('reads 250 devices in three requests', async () => {
    const all = Array.from({ length: 250 }, (_, i) => ({ id: `n${i}` }))
    const listPage = vi.fn(async ({ limit, offset = 0 }) => ({ nodes: all.slice(offset, offset + limit), total: 250 }))
    const { nodes, total } = await loadAllNodes(listPage)
    expect(nodes).toHaveLength(250)
    expect(total).toBe(250)
    expect(listPage.mock.calls.map(([f]) => f.offset)).toEqual([undefined, 100, 200])
  })

  it('stops at an empty page', async () => {
    const listPage = vi.fn(async ({ offset = 0 }) => ({ nodes: offset === 0 ? [{ id: 'a' }] : [], total: 500 }))
    const { nodes } = await loadAllNodes(listPage)
    expect(nodes).toHaveLength(1)
    expect(listPage).toHaveBeenCalledTimes(2)
  })
})

describe('sync line', () => {
  const ok = { id: 'r1', result: 'succeeded', occurred_at: '2026-01-01T08:00:00Z' }
  const partial = { id: 'r2', result: 'partial', occurred_at: '2026-01-01T09:00:00Z' }
  it.each([
    ['no run yet', null, false, { dot: 'dot-online', key: 'dashboard.sync.ready' }],
    ['no run, backend unreachable', null, true, { dot: 'dot-offline', key: 'dashboard.sync.ready' }],
    ['a succeeded run', ok, false, { dot: 'dot-online', key: 'dashboard.sync.lastSync', statusKey: 'dashboard.sync.ok', time: ok.occurred_at }],
    ['a partial run', partial, false, { dot: 'dot-error', key: 'dashboard.sync.lastSync', statusKey: 'dashboard.sync.error', time: partial.occurred_at }],
    ['a succeeded run, backend unreachable', ok, true, { dot: 'dot-offline', key: 'dashboard.sync.lastSync', statusKey: 'dashboard.sync.ok', time: ok.occurred_at }],
  ])('%s', (_, run, unreachable, want) => {
    expect(syncLine(run, unreachable)).toEqual(want)
  })
})

describe('periodic refresh', () => {
  it.each([
    ['nothing changed', { shownFailure: false, lastRun: { id: 'a' }, latestRun: { id: 'a' } }, 'keep'],
    ['still no run', { shownFailure: false, lastRun: null, latestRun: null }, 'keep'],
    ['a run ended', { shownFailure: false, lastRun: { id: 'a' }, latestRun: { id: 'b' } }, 'reload'],
    ['a first run ended', { shownFailure: false, lastRun: null, latestRun: { id: 'a' } }, 'reload'],
    ['the backend answers again', { shownFailure: true, lastRun: { id: 'a' }, latestRun: { id: 'a' } }, 'reload'],
  ])('%s: %s', (_, state, want) => {
    expect(refreshOutcome(state)).toBe(want)
  })
})
