import { describe, expect, it } from 'vitest'
import {
  actionText,
  diffBadge,
  diffFailures,
  diffRows,
  listFilter,
  pageCount,
  resultBadge,
  targetCell,
} from '../../src/components/audit/auditRules.js'

const t = (key) => `<${key}>`

describe('target cell', () => {
  it.each([
    [
      'record name with a Chinese message in full-width parentheses',
      { detail: 'nas.example.com（已创建 A 记录）' },
      { tech: 'nas.example.com', note: '已创建 A 记录', hashAfter: false },
    ],
    [
      'nested parentheses keep the inner ones',
      { detail: 'a.example.com （值（旧）已更新）' },
      { tech: 'a.example.com', note: '值（旧）已更新', hashAfter: false },
    ],
    [
      'a detail that begins with the parenthesis is a note',
      { detail: '（全部完成）' },
      { tech: '', note: '（全部完成）', hashAfter: false },
    ],
    [
      'a Chinese detail without parentheses is a note',
      { detail: '同步完成 3 条' },
      { tech: '', note: '同步完成 3 条', hashAfter: false },
    ],
    [
      'an English detail is the technical part',
      { detail: 'created 2 records (zone example.com)' },
      { tech: 'created 2 records (zone example.com)', note: '', hashAfter: false },
    ],
    [
      'a long hexadecimal ID gives # and six characters after the label',
      { resource: 'ddns_record', resource_id: '0123456789abcdef0123456789abcdef' },
      { tech: '#012345', note: '<audit.resources.ddns_record>', hashAfter: true },
    ],
    [
      'upper-case hexadecimal of 16 digits counts',
      { resource: 'zone', resource_id: 'ABCDEF0123456789' },
      { tech: '#ABCDEF', note: '<audit.resources.zone>', hashAfter: true },
    ],
    [
      '15 digits are not an ID',
      { resource: 'zone', resource_id: 'abcdef012345678' },
      { tech: 'abcdef012345678', note: '', hashAfter: false },
    ],
    [
      'local-admin shows the label',
      { resource: 'reconcile', resource_id: 'local-admin' },
      { tech: '', note: '<audit.resources.reconcile>', hashAfter: false },
    ],
    [
      'an unknown resource shows itself',
      { resource: 'widget', resource_id: '' },
      { tech: '', note: 'widget', hashAfter: false },
    ],
    ['nothing at all', {}, { tech: '', note: '-', hashAfter: false }],
  ])('%s', (_, event, want) => {
    expect(targetCell(event, t)).toEqual(want)
  })
})

describe('labels', () => {
  it.each([
    ['dns.create', '<audit.actions.dns_create>'],
    ['admin.password_change', '<audit.actions.admin_password_change>'],
    ['login', '<audit.actions.login>'],
    ['something.else', 'something.else'],
  ])('action %s', (action, want) => {
    expect(actionText(action, t)).toBe(want)
  })

  it.each([
    ['succeeded', 'green', 'audit.results.succeeded'],
    ['partial', 'orange', 'audit.results.partial'],
    ['failed', 'red', 'audit.results.failed'],
    ['blocked', 'red', 'audit.results.conflictBlocked'],
    ['conflict_blocked', 'red', 'audit.results.conflictBlocked'],
    ['skipped', 'grey', 'audit.results.skipped'],
  ])('result %s', (result, tone, key) => {
    expect(resultBadge(result)).toEqual({ tone, key })
  })

  it('shows an unknown result as stored on grey', () => {
    expect(resultBadge('weird')).toEqual({ tone: 'grey', text: 'weird' })
    expect(diffBadge('replace')).toEqual({ tone: 'grey', text: 'replace' })
    expect(diffBadge('conflict')).toEqual({ tone: 'orange', key: 'audit.diffActions.conflict' })
  })
})

describe('paging and filters', () => {
  it.each([
    [0, 1],
    [20, 1],
    [41, 3],
  ])('%d events give %d pages', (total, want) => {
    expect(pageCount(total)).toBe(want)
  })

  it('sends only set filters and the page window', () => {
    expect(listFilter({ result: 'all', resource: '', page: 1 })).toEqual({ limit: 20, offset: 0 })
    expect(listFilter({ result: 'failed', resource: 'zone', page: 3 })).toEqual({
      resource: 'zone', result: 'failed', limit: 20, offset: 40,
    })
  })
})

describe('cloud diff', () => {
  it('lists the non-noop actions in zone order and skips zones without a plan', () => {
    const preview = {
      zones: [
        { zone_id: 'a', plan: { actions: [{ action: 'noop', record: 'x' }, { action: 'create', record: 'b' }] } },
        { zone_id: 'b', error: 'list failed' },
        { zone_id: 'c', plan: { actions: [{ action: 'delete', record: 'c' }] } },
      ],
    }
    expect(diffRows(preview).map((r) => r.record)).toEqual(['b', 'c'])
  })

  it('is in sync when only noop actions remain', () => {
    expect(diffRows({ zones: [{ plan: { actions: [{ action: 'noop' }] } }] })).toEqual([])
    expect(diffRows({})).toEqual([])
  })

  it.each([
    ['no zones', {}, []],
    ['a zone without error', { zones: [{ zone_name: 'a.test', plan: { actions: [] } }] }, []],
    ['an empty or blank error', { zones: [{ zone_name: 'a.test', error: '' }, { zone_name: 'b.test', error: '  ' }] }, []],
    [
      'failed zones in order, by name or else by ID',
      {
        zones: [
          { zone_name: 'a.test', plan: { actions: [], blocked: true }, error: 'list records: connection refused' },
          { zone_name: 'b.test', plan: { actions: [{ action: 'create' }] } },
          { zone_id: 'z3', plan: { actions: [], blocked: true }, error: ' HTTP 503 ' },
        ],
      },
      [
        { zone: 'a.test', error: 'list records: connection refused' },
        { zone: 'z3', error: 'HTTP 503' },
      ],
    ],
  ])('names the zones that could not be planned: %s', (_, preview, want) => {
    expect(diffFailures(preview)).toEqual(want)
  })
})
