import { describe, expect, it } from 'vitest'
import {
  bindingBody,
  defaultHostLabel,
  hostPartOf,
  isQuotaSkip,
  isValidHostRecord,
  mayEnable,
  networkBody,
  normaliseBindingRows,
  pageCount,
  publishedName,
  recordWeight,
  switchTitle,
  validateNetworkForm,
  zoneBase,
} from '../../src/components/nodes/nodeRules.js'

const dual = { id: 'n1', hostname: 'Laptop', ipv4: '100.64.0.1', ipv6: 'fd7a::1' }
const v4only = { id: 'n2', hostname: 'nas', ipv4: '100.64.0.2', ipv6: '' }
const zone = { id: 'z1', name: 'example.com', record_prefix: 'ts' }

describe('names', () => {
  it.each([
    [{ hostname: 'Laptop', display_name: 'x.y' }, 'laptop'],
    [{ hostname: '', display_name: 'Phone.tail.ts.net' }, 'phone'],
    [{ hostname: '  ', display_name: '' }, 'node'],
    [{}, 'node'],
  ])('default host label of %j is %s', (node, want) => {
    expect(defaultHostLabel(node)).toBe(want)
  })

  it('zone base keeps the prefix', () => {
    expect(zoneBase(zone)).toBe('ts.example.com')
    expect(zoneBase({ name: 'example.com', record_prefix: '' })).toBe('example.com')
  })

  it('published name is the custom name or the label under the zone base', () => {
    expect(publishedName(dual, zone, { mode: 'automatic', record_name: 'x' })).toBe('laptop.ts.example.com')
    expect(publishedName(dual, zone, { mode: 'custom', record_name: 'web.ts.example.com' })).toBe(
      'web.ts.example.com',
    )
    expect(publishedName(dual, zone, { mode: 'custom', record_name: '' })).toBe('laptop.ts.example.com')
  })

  it('host part strips the zone base of a custom name only', () => {
    expect(hostPartOf({ mode: 'custom', record_name: 'web.ts.example.com' }, dual, zone)).toBe('web')
    expect(hostPartOf({ mode: 'custom', record_name: 'web.other.org' }, dual, zone)).toBe('web.other.org')
    expect(hostPartOf({ mode: 'automatic', record_name: '' }, dual, zone)).toBe('laptop')
    expect(hostPartOf(undefined, dual, zone)).toBe('laptop')
  })
})

describe('record weight', () => {
  it.each([
    [dual, 'A', 1],
    [dual, 'AAAA', 1],
    [dual, 'auto', 2],
    [v4only, 'auto', 1],
    [{ ipv6: 'fd7a::2' }, 'auto', 1],
  ])('%j with %s weighs %d', (node, type, want) => {
    expect(recordWeight(node, type)).toBe(want)
  })
})

describe('may be enabled', () => {
  const lease = (over) => ({ zone_id: 'z1', status: 'active', record_count: 4, max_records: 5, ...over })
  const enabledAuto = [{ node_id: 'n1', zone_id: 'z1', enabled: true, record_type: 'auto' }]
  it.each([
    ['no lease: ordinary zone', undefined, dual, [], 'auto', true],
    ['public policy beats everything', lease({ target_ip_policy: 'public', max_records: 0 }), dual, [], 'A', false],
    ['no limit', lease({ max_records: 0, status: 'suspended' }), dual, [], 'A', true],
    ['suspended', lease({ status: 'suspended' }), dual, [], 'A', false],
    ['root disabled', lease({ status: 'root_disabled' }), dual, [], 'A', false],
    ['invalid token', lease({ status: 'invalid_token' }), dual, [], 'A', false],
    ['one left, single record', lease(), dual, [], 'A', true],
    ['one left, dual stack auto', lease(), dual, [], 'auto', false],
    ['one left, single-address auto', lease(), v4only, [], 'auto', true],
    ['full', lease({ record_count: 5 }), v4only, [], 'A', false],
    ['full, own record counted back', lease({ record_count: 5 }), dual, enabledAuto, 'A', true],
    ['full, own auto re-requested', lease({ record_count: 5 }), dual, enabledAuto, 'auto', true],
    [
      'disabled own publication is not counted back',
      lease({ record_count: 5 }),
      dual,
      [{ ...enabledAuto[0], enabled: false }],
      'A',
      false,
    ],
  ])('%s', (_, l, node, publications, recordType, want) => {
    expect(mayEnable({ lease: l, node, publications, zoneID: 'z1', recordType })).toBe(want)
  })

  it('defaults to type A', () => {
    expect(mayEnable({ lease: lease(), node: dual, publications: [], zoneID: 'z1' })).toBe(true)
  })
})

describe('switch title', () => {
  const base = { node: v4only, publications: [], zoneID: 'z1' }
  it.each([
    [{ enabled: true, lease: { target_ip_policy: 'public' } }, 'nodes.switchTitle.disable'],
    [{ enabled: false }, 'nodes.switchTitle.enable'],
    [{ lease: { target_ip_policy: 'public' } }, 'nodes.switchTitle.freePublicOnly'],
    [{ lease: { status: 'suspended', max_records: 0 } }, 'nodes.switchTitle.freeSuspended'],
    [{ lease: { status: 'root_disabled' } }, 'nodes.switchTitle.freeSuspended'],
    [{ lease: { status: 'invalid_token' } }, 'nodes.switchTitle.freeInvalidToken'],
    [{ lease: { status: 'active', record_count: 1, max_records: 5 } }, 'nodes.switchTitle.enable'],
    [{ lease: { status: 'active', record_count: 5, max_records: 5 } }, 'nodes.switchTitle.quotaReached'],
  ])('%j gives %s', (over, key) => {
    expect(switchTitle({ ...base, ...over }).key).toBe(key)
  })

  it('names the counts when the quota is reached', () => {
    const got = switchTitle({ ...base, lease: { status: 'active', record_count: 5, max_records: 5 } })
    expect(got.values).toEqual({ count: 5, max: 5 })
  })
})

describe('host records', () => {
  it.each([
    ['web', true],
    ['a.b-c.d1', true],
    ['0', true],
    ['-web', false],
    ['web-', false],
    ['Web', false],
    ['a..b', false],
    ['', false],
    ['a_b', false],
    ['.a', false],
  ])('%s valid: %s', (host, want) => {
    expect(isValidHostRecord(host)).toBe(want)
  })

  it('normalises on-rows and reports the first invalid custom part', () => {
    const rows = [
      { on: true, host: ' WEB ', zone },
      { on: true, host: '', zone: { name: 'b.org' } },
      { on: false, host: '-ignored', zone },
    ]
    expect(normaliseBindingRows(rows, dual)).toBe('')
    expect(rows.map((r) => r.host)).toEqual(['web', 'laptop', '-ignored'])
    expect(normaliseBindingRows([{ on: true, host: '-bad', zone }], dual)).toBe('ts.example.com')
  })

  it('sends the default label automatically and anything else as a custom name', () => {
    expect(bindingBody('laptop', dual, zone, 'auto')).toEqual({
      mode: 'automatic', record_name: '', record_type: 'auto', ttl: 0, enabled: true,
    })
    expect(bindingBody('web', dual, zone, 'A')).toEqual({
      mode: 'custom', record_name: 'web.ts.example.com', record_type: 'A', ttl: 0, enabled: true,
    })
  })
})

describe('bulk quota skips', () => {
  it.each([
    ['免费域名记录数已达上限（5/5）', true],
    ['超出配额', true],
    ['Request conflicts with existing state.', false],
    ['', false],
    [undefined, false],
  ])('%s is a quota skip: %s', (text, want) => {
    expect(isQuotaSkip(text)).toBe(want)
  })
})

describe('paging', () => {
  it.each([
    [0, 1],
    [20, 1],
    [21, 2],
    [45, 3],
  ])('%d devices give %d pages', (total, want) => {
    expect(pageCount(total)).toBe(want)
  })
})

describe('network dialog', () => {
  const form = (over) => ({
    name: 'Home', authMode: 'api_key', apiKey: '', clientID: '', clientSecret: '', tailnet: '',
    enabled: true, ...over,
  })
  it.each([
    ['blank name', form({ name: '  ' }), null, 'nodes.sourceModal.validation.nameRequired'],
    ['new api key network needs a key', form(), null, 'nodes.sourceModal.validation.apiKeyRequired'],
    ['api key network keeps its key', form(), { auth_mode: 'api_key' }, ''],
    ['a network without a mode counts as api key', form(), { auth_mode: '' }, ''],
    ['switching to api key needs one', form(), { auth_mode: 'oauth' }, 'nodes.sourceModal.validation.apiKeyRequired'],
    ['new oauth needs both', form({ authMode: 'oauth', clientID: 'id' }), null, 'nodes.sourceModal.validation.oauthRequired'],
    ['oauth keeps the pair', form({ authMode: 'oauth' }), { auth_mode: 'oauth' }, ''],
    ['oauth half a pair', form({ authMode: 'oauth', clientSecret: 's' }), { auth_mode: 'oauth' }, 'nodes.sourceModal.validation.oauthPairRequired'],
    ['local client', form({ authMode: 'local_cli' }), null, ''],
  ])('%s', (_, f, existing, want) => {
    expect(validateNetworkForm(f, existing)).toBe(want)
  })

  it('sends typed credentials only and the tailnet "-" for the local client', () => {
    expect(networkBody(form({ authMode: 'local_cli', tailnet: 'x' }), true)).toEqual({
      name: 'Home', auth_mode: 'local_cli', tailnet: '-', enabled: true,
    })
    expect(networkBody(form({ authMode: 'oauth', clientID: ' id ', tailnet: ' t ', enabled: false }), false)).toEqual({
      name: 'Home', auth_mode: 'oauth', tailnet: 't', oauth_client_id: 'id', enabled: false,
    })
  })
})
