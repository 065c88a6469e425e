import { describe, expect, it } from 'vitest'
import { makeQuota, recordRoot, toggleAll, toggleNode, ttlOrDefault } from '../../src/components/zones/zoneRules.js'
import { defaultProviderName, PLATFORM_TYPES, providerDisplayName, providerLabel } from '../../src/utils/provider.js'
import { i18n, messages } from '../../src/i18n/index.js'

const t = (key, values) => i18n.global.t(key, values ?? {}, { locale: 'en' })
const labels = messages.en.providerLabels

describe('provider names', () => {
  it('offers the platforms in order', () => {
    expect(PLATFORM_TYPES[0]).toBe('kuzno')
    expect(PLATFORM_TYPES).not.toContain('tamrik_free')
    expect(PLATFORM_TYPES).toHaveLength(13)
  })

  it.each([
    ['', ''],
    ['cloudflare', labels.cloudflare],
    ['CloudFlare', labels.cloudflare],
    ['tamrik_free', labels.tamrik_free],
    ['acme', 'acme'],
  ])('label of %j', (type, want) => {
    expect(providerLabel(type, t)).toBe(want)
  })

  it.each([
    ['anything', 'tamrik_free', labels.tamrik_free],
    ['  ', 'cloudflare', labels.cloudflare],
    ['home', 'acme', 'home · acme'],
    ['', 'acme', 'acme'],
    ['My Cloudflare', 'cloudflare', 'My Cloudflare'],
    ['ali-dnspod', 'dnspod', 'ali-dnspod'],
    ['work', 'alidns', `work · ${labels.alidns}`],
    ['Alibaba Cloud DNS main', 'alidns', 'Alibaba Cloud DNS main'],
  ])('display name of %j (%s)', (name, type, want) => {
    expect(providerDisplayName(name, type, t)).toBe(want)
  })

  it('names an unnamed provider after its type and domain', () => {
    expect(defaultProviderName('cloudflare', 'example.com')).toBe('CLOUDFLARE (example.com)')
  })
})

describe('zone helpers', () => {
  it.each([
    [{ name: 'example.com', record_prefix: 'ts' }, '*.ts.example.com'],
    [{ name: 'example.com', record_prefix: '' }, '*.example.com'],
  ])('record root %#', (zone, want) => expect(recordRoot(zone)).toBe(want))

  it.each([
    ['', 300],
    ['0', 300],
    ['abc', 300],
    ['600', 600],
    [120, 120],
  ])('TTL %j sends %i', (v, want) => expect(ttlOrDefault(v)).toBe(want))
})

describe('bind-nodes quota', () => {
  const dual = (id) => ({ id, ipv4: '100.64.0.1', ipv6: 'fd7a::1' })
  const single = (id) => ({ id, ipv4: '100.64.0.2' })
  const autoPub = (node_id) => ({ id: `p-${node_id}`, node_id, record_type: 'auto', enabled: true })

  it('weighs a dual-stack auto device two and counts from the lease', () => {
    const nodes = [dual('d1'), dual('d2'), single('s1'), single('s2'), single('s3')]
    const publications = [autoPub('d1'), { ...autoPub('d2'), enabled: false }]
    const lease = { max_records: 3, record_count: 0, local_record_count: 0 }
    const quota = makeQuota({ nodes, publications, isFree: true, lease, initial: ['d1'] })
    expect(quota.projected(['d1'])).toBe(2)
    expect(quota.wouldExceed('d2', ['d1'])).toBe(true)
    expect(quota.wouldExceed('s1', ['d1'])).toBe(false)
    const all = toggleAll(nodes, ['d1'], quota)
    expect(all.selected).toEqual(['d1', 's1'])
    expect(all.error).toEqual({ key: 'zones.messages.quotaAutoSelected', values: { max: 3, skipped: 3 } })
  })

  it('counts against 20 without a known lease', () => {
    const nodes = Array.from({ length: 25 }, (_, i) => single(`n${i}`))
    const quota = makeQuota({ nodes, publications: [], isFree: true, lease: undefined, initial: [] })
    expect(quota.max).toBe(20)
    const out = toggleAll(nodes, [], quota)
    expect(out.selected).toHaveLength(20)
    expect(out.error.values).toEqual({ max: 20, skipped: 5 })
  })

  it('refuses a device over the quota and unticks freely', () => {
    const nodes = [single('a'), single('b')]
    const quota = makeQuota({ nodes, publications: [], isFree: true, lease: { max_records: 1, record_count: 0 }, initial: [] })
    expect(toggleNode('b', ['a'], quota)).toEqual({
      selected: ['a'],
      error: { key: 'zones.messages.quotaLimitReached', values: { max: 1 } },
    })
    expect(toggleNode('a', ['a'], quota)).toEqual({ selected: [], error: null })
  })

  it('subtracts the initially selected devices from the stored count', () => {
    const nodes = [single('a'), single('b')]
    const lease = { max_records: 5, record_count: 9, local_record_count: 3 }
    const quota = makeQuota({ nodes, publications: [], isFree: true, lease, initial: ['a'] })
    expect(quota.projected(['a'])).toBe(3)
    expect(quota.projected(['a', 'b'])).toBe(4)
  })

  it('has no limit outside free zones and select-all toggles', () => {
    const nodes = [dual('a'), dual('b')]
    const quota = makeQuota({ nodes, publications: [], isFree: false, lease: undefined, initial: [] })
    expect(quota.max).toBe(0)
    expect(toggleAll(nodes, [], quota).selected).toEqual(['a', 'b'])
    expect(toggleAll(nodes, ['a', 'b'], quota).selected).toEqual([])
  })

  it('select-all clears a selection that already fills the quota', () => {
    const nodes = [single('a'), single('b'), single('c')]
    const quota = makeQuota({ nodes, publications: [], isFree: true, lease: { max_records: 2, record_count: 0 }, initial: [] })
    expect(toggleAll(nodes, ['a', 'b'], quota)).toEqual({ selected: [], error: null })
  })
})

describe('domains catalogue', () => {
  const count = (obj) => Object.values(obj).reduce((n, v) => n + (typeof v === 'object' ? count(v) : 1), 0)
  it('has the same 141 keys in every language', () => {
    for (const locale of ['en', 'zh-CN', 'zh-TW']) expect(count(messages[locale].zones)).toBe(141)
  })
})
