import { describe, expect, it } from 'vitest'
import {
  fullRecordName,
  hostRecordError,
  incompatibility,
  planDDNSRecords,
  planPublications,
  previewBlocked,
  previewRows,
  step4Heading,
  recordTTL,
  sourceRecordTypes,
  toggleAllDevices,
  zonePolicy,
} from '../../src/components/wizard/wizardRules.js'
import { messages } from '../../src/i18n/index.js'

describe('address policy', () => {
  it.each([
    ['lease first', { target_ip_policy: 'public' }, { target_ip_policy: 'private_tailscale' }, 'all', 'public'],
    ['then the catalogue', undefined, { target_ip_policy: 'private_tailscale' }, 'public', 'private_tailscale'],
    ['then the hub', undefined, {}, 'public', 'public'],
    ['else all', undefined, null, '', 'all'],
  ])('%s', (_, lease, catalog, hub, want) => {
    expect(zonePolicy(lease, catalog, hub)).toBe(want)
  })

  it.each([
    ['ddns', 'private_tailscale', 'wizardFlow.zoneIncompatible.privateTailscaleOnly'],
    ['ddns', 'public', ''],
    ['tailscale', 'public', 'wizardFlow.zoneIncompatible.publicOnly'],
    ['tailscale', 'private_tailscale', ''],
    ['ddns', 'all', ''],
  ])('%s with %s', (flow, policy, want) => expect(incompatibility(flow, policy)).toBe(want))
})

describe('step 3 names', () => {
  it.each([
    ['home', ''],
    ['@', ''],
    ['', 'wizardFlow.errors.enterHostRecord'],
    ['my_host', 'wizardFlow.errors.invalidHostRecord'],
    ['a.b', 'wizardFlow.errors.invalidHostRecord'],
    ['-a', 'wizardFlow.errors.invalidHostRecord'],
    ['A1-b', ''],
    ['x'.repeat(64), 'wizardFlow.errors.invalidHostRecord'],
  ])('host %j', (host, want) => expect(hostRecordError(host)).toBe(want))

  const zone = { name: 'Free.Example.Test', record_prefix: 'lab' }
  it.each([
    ['@', 'lab.free.example.test'],
    ['Home', 'home.lab.free.example.test'],
  ])('full name of %j', (host, want) => expect(fullRecordName(host, zone)).toBe(want))

  it.each([
    [undefined, ['A']],
    [{ config: { ipv4: { enabled: true }, ipv6: { enabled: true } } }, ['A', 'AAAA']],
    [{ config: { ipv4: { enabled: false }, ipv6: { enabled: true } } }, ['AAAA']],
    [{ config: { ipv4: { enabled: false } } }, []],
  ])('record types %#', (source, want) => expect(sourceRecordTypes(source)).toEqual(want))

  it.each([
    ['', 0],
    ['abc', 0],
    ['300', 300],
  ])('record TTL %j', (v, want) => expect(recordTTL(v)).toBe(want))
})

describe('saving', () => {
  it('updates a record of the same zone, type and name instead of duplicating it', () => {
    const records = [
      { id: 'r1', zone_id: 'z', record_type: 'A', record_name: 'HOME.example.test' },
      { id: 'r2', zone_id: 'z', record_type: 'AAAA', record_name: 'home.example.test', retired_at: '2026-01-01' },
    ]
    const plan = planDDNSRecords({ records, zoneID: 'z', sourceID: 's', name: 'home.example.test', types: ['A', 'AAAA'], ttl: 0, enabled: true })
    expect(plan).toEqual([
      { update: 'r1', changes: { ttl: 0, enabled: true } },
      { create: { source_id: 's', zone_id: 'z', record_name: 'home.example.test', record_type: 'AAAA', ttl: 0, enabled: true } },
    ])
  })

  it('re-enables disabled publications and leaves enabled ones alone', () => {
    const publications = [
      { id: 'p1', node_id: 'a', enabled: true, mode: 'automatic' },
      { id: 'p2', node_id: 'b', enabled: false, mode: 'automatic' },
      { id: 'p3', node_id: 'c', enabled: true, mode: 'disabled' },
    ]
    expect(planPublications({ publications, zoneID: 'z', selected: ['a', 'b', 'c', 'd'] })).toEqual([
      { update: 'p2', changes: { mode: 'automatic', enabled: true } },
      { update: 'p3', changes: { mode: 'automatic', enabled: true } },
      { create: { node_id: 'd', zone_id: 'z', mode: 'automatic', record_type: 'A', ttl: 0, enabled: true } },
    ])
  })

  it('selects devices within the lease quota and clears a full selection', () => {
    const devices = [
      { id: 'a', ipv4: '1', ipv6: '2' },
      { id: 'b', ipv4: '1' },
      { id: 'c', ipv4: '1', ipv6: '2' },
      { id: 'd', ipv6: '2' },
    ]
    expect(toggleAllDevices(devices, [], { max_records: 4, record_count: 1 })).toEqual(['a', 'b'])
    expect(toggleAllDevices(devices, [], { max_records: 5, record_count: 1 })).toEqual(['a', 'b', 'd'])
    expect(toggleAllDevices(devices, [], undefined)).toEqual(['a', 'b', 'c', 'd'])
    expect(toggleAllDevices(devices, ['a', 'b', 'c', 'd'], undefined)).toEqual([])
  })
})

describe('preview', () => {
  const preview = {
    zones: [
      { zone_name: 'a', plan: { actions: [{ action: 'create', record: 'x' }, { action: 'noop', record: 'y' }], blocked: false } },
      { zone_name: 'b', plan: { actions: [{ action: 'conflict', record: 'z' }], blocked: true } },
    ],
  }
  it('lists every change but no-ops', () => {
    expect(previewRows(preview).map((r) => r.record)).toEqual(['x', 'z'])
  })
  it('is blocked when any zone is', () => {
    expect(previewBlocked(preview)).toBe(true)
    expect(previewBlocked({ zones: [preview.zones[0]] })).toBe(false)
  })
})

describe('wizard catalogue', () => {
  const count = (obj) => Object.values(obj).reduce((n, v) => n + (typeof v === 'object' ? count(v) : 1), 0)
  it('has the same 140 keys in every language', () => {
    for (const locale of ['en', 'zh-CN', 'zh-TW']) expect(count(messages[locale].wizardFlow)).toBe(140)
  })
})

describe('step 4 heading', () => {
  it.each([
    ['before the sync', null, false, { tone: 'success', title: 'wizardFlow.step4.savedTitle', subtitle: 'wizardFlow.step4.savedSubtitle' }],
    ['after a sync', { status: 'succeeded' }, false, { tone: 'success', title: 'wizardFlow.step4.syncedTitle', subtitle: 'wizardFlow.step4.syncedSubtitle' }],
    ['after a sync with errors', { status: 'partial' }, true, { tone: 'warning', title: 'wizardFlow.step4.syncFailedTitle', subtitle: 'wizardFlow.step4.syncFailedSubtitle' }],
  ])('%s', (_, result, failed, want) => {
    expect(step4Heading(result, failed)).toEqual(want)
  })
})
