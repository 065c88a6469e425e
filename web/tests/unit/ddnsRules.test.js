import { describe, expect, it } from 'vitest'
import {
  currentAddress,
  defaultZoneID,
  formBlockKey,
  hostFromRecordName,
  isPrivateOnly,
  quotaFull,
  recordNameToSend,
  recordState,
  switchTooltipKey,
  ttlToSend,
  usableZones,
  zoneBase,
} from '../../src/components/ddns/ddnsRules.js'

const providers = [
  { id: 'p-free', type: 'tamrik_free', enabled: true },
  { id: 'p-cf', type: 'cloudflare', enabled: true },
  { id: 'p-off', type: 'cloudflare', enabled: false },
]
const free = { id: 'z-free', provider_id: 'p-free', name: 'me.free.example', record_prefix: '', enabled: true }
const own = { id: 'z-own', provider_id: 'p-cf', name: 'example.com', record_prefix: ' home ', enabled: true }

describe('zones', () => {
  it('usable zones are enabled zones of enabled, existing providers', () => {
    const zones = [
      free,
      own,
      { id: 'z-off', provider_id: 'p-cf', name: 'a.org', enabled: false },
      { id: 'z-dead', provider_id: 'p-off', name: 'b.org', enabled: true },
      { id: 'z-gone', provider_id: 'p-none', name: 'c.org', enabled: true },
    ]
    expect(usableZones(zones, providers).map((z) => z.id)).toEqual(['z-free', 'z-own'])
  })

  it('zone base trims the prefix', () => {
    expect(zoneBase(own)).toBe('home.example.com')
    expect(zoneBase(free)).toBe('me.free.example')
  })

  it.each([
    ['lease policy wins', [{ zone_id: 'z-free', target_ip_policy: 'private_tailscale' }], 'all', true],
    ['hub policy without a lease', [], 'private_tailscale', true],
    ['lease allows all', [{ zone_id: 'z-free', target_ip_policy: 'all' }], 'private_tailscale', false],
    ['nothing known', [], undefined, false],
  ])('private-only: %s', (_, leases, hubPolicy, want) => {
    expect(isPrivateOnly(free, { providers, leases, hubPolicy })).toBe(want)
  })

  it('an ordinary zone is never private-only', () => {
    expect(isPrivateOnly(own, { providers, leases: [], hubPolicy: 'private_tailscale' })).toBe(false)
  })

  it('preselects the first usable zone that is not private-only', () => {
    expect(defaultZoneID([free, own], (z) => z.id === 'z-free')).toBe('z-own')
    expect(defaultZoneID([free], () => true)).toBe('z-free')
    expect(defaultZoneID([], () => false)).toBe('')
  })
})

describe('quota', () => {
  it.each([
    ['no lease', undefined, false, false],
    ['no limit', { max_records: 0, status: 'suspended' }, false, false],
    ['suspended', { max_records: 5, record_count: 0, status: 'suspended' }, false, true],
    ['invalid token', { max_records: 5, record_count: 0, status: 'invalid_token' }, false, true],
    ['room left', { max_records: 5, record_count: 4 }, false, false],
    ['5 of 5, new record', { max_records: 5, record_count: 5 }, false, true],
    ['5 of 5, record already enabled', { max_records: 5, record_count: 5 }, true, false],
  ])('%s', (_, lease, alreadyEnabled, want) => {
    expect(quotaFull(lease, alreadyEnabled)).toBe(want)
  })
})

describe('records', () => {
  it.each([
    [{ record_type: 'A', current_ip: '1.2.3.4', current_ipv4: '5.6.7.8' }, '1.2.3.4'],
    [{ record_type: 'A', current_ipv4: '5.6.7.8', current_ipv6: '::1' }, '5.6.7.8'],
    [{ record_type: 'AAAA', current_ipv4: '5.6.7.8', current_ipv6: '2001:db8::1' }, '2001:db8::1'],
    [{ record_type: 'AAAA', current_ipv4: '5.6.7.8' }, '-'],
  ])('current address of %j is %s', (record, want) => {
    expect(currentAddress(record)).toBe(want)
  })

  it.each([
    [{ enabled: false, read_error: 'x' }, 'ddns.status.paused', 'offline'],
    [{ enabled: true, read_error: 'boom', current_ip: '1.2.3.4' }, 'ddns.status.probeError', 'error'],
    [{ enabled: true, record_type: 'AAAA', current_ipv4: '1.2.3.4' }, 'ddns.status.waitingFamily', 'pending'],
    [{ enabled: true, record_type: 'A', current_ipv4: '1.2.3.4' }, 'ddns.status.normal', 'online'],
  ])('state of %j', (record, key, dot) => {
    const state = recordState(record)
    expect(state.key).toBe(key)
    expect(state.dot).toBe(dot)
  })

  it('waits for the record family', () => {
    expect(recordState({ enabled: true, record_type: 'AAAA' }).values).toEqual({ family: 'IPv6' })
    expect(recordState({ enabled: true, record_type: 'A' }).values).toEqual({ family: 'IPv4' })
  })
})

describe('host names', () => {
  const prefixed = { name: 'example.com', record_prefix: 'home' }
  it('"@" becomes the zone base and comes back as "@"', () => {
    expect(recordNameToSend('@', prefixed)).toBe('home.example.com')
    expect(recordNameToSend(' @ ', free)).toBe('me.free.example')
    expect(hostFromRecordName('home.example.com', prefixed)).toBe('@')
    expect(hostFromRecordName('me.free.example', free)).toBe('@')
  })

  it('a label is sent as typed and shown without the base', () => {
    expect(recordNameToSend(' nas ', prefixed)).toBe('nas')
    expect(hostFromRecordName('nas.home.example.com', prefixed)).toBe('nas')
    expect(hostFromRecordName('nas.other.org', prefixed)).toBe('nas.other.org')
  })

  it.each([
    ['300', 300],
    [60, 60],
    ['', 0],
    ['abc', 0],
    [undefined, 0],
  ])('ttl %j is sent as %d', (value, want) => {
    expect(ttlToSend(value)).toBe(want)
  })
})

describe('blocks and tooltips', () => {
  it.each([
    [{ enabled: false, privateOnly: true, full: true }, ''],
    [{ enabled: true, privateOnly: true, full: true }, 'ddns.modal.policyBlocked'],
    [{ enabled: true, privateOnly: false, full: true }, 'ddns.modal.quotaBlocked'],
    [{ enabled: true, privateOnly: false, full: false }, ''],
  ])('form %j blocks with %s', (state, want) => {
    expect(formBlockKey(state)).toBe(want)
  })

  it.each([
    [{ enabled: false }, { privateOnly: true, full: true }, 'ddns.switchTooltip.privateOnly'],
    [{ enabled: false }, { privateOnly: false, full: true }, 'ddns.switchTooltip.quotaFull'],
    [{ enabled: false }, { privateOnly: false, full: false }, 'ddns.switchTooltip.enable'],
    [{ enabled: true }, { privateOnly: true, full: true }, 'ddns.switchTooltip.pause'],
  ])('switch of %j with %j', (record, state, want) => {
    expect(switchTooltipKey(record, state)).toBe(want)
  })
})
