import { describe, expect, it } from 'vitest'
import {
  activeLocaleFor,
  detectLocale,
  messages,
  normalizeLanguageTag,
} from '../../src/i18n/index.js'

function flatten(obj, prefix = '', out = {}) {
  for (const [k, v] of Object.entries(obj)) {
    const key = prefix ? `${prefix}.${k}` : k
    if (v !== null && typeof v === 'object') flatten(v, key, out)
    else out[key] = v
  }
  return out
}

const placeholders = (text) => [...text.matchAll(/\{([^}]*)\}/g)].map((m) => m[1]).sort()

const GROUPS = [
  'common', 'auth', 'nav', 'time', 'providerLabels', 'wanip', 'wizardHome', 'dashboard',
  'ddns', 'audit', 'settings', 'nodes', 'zones', 'wizardFlow', 'errors', 'providers',
]

describe('catalogues', () => {
  const flat = Object.fromEntries(Object.entries(messages).map(([l, m]) => [l, flatten(m)]))

  it('have the groups in order', () => {
    for (const locale of ['en', 'zh-CN', 'zh-TW']) {
      expect(Object.keys(messages[locale])).toEqual(GROUPS)
    }
  })

  it('have the same keys in the three languages', () => {
    const en = Object.keys(flat.en)
    expect(Object.keys(flat['zh-CN'])).toEqual(en)
    expect(Object.keys(flat['zh-TW'])).toEqual(en)
  })

  it('keep the placeholders of every key and have no empty text', () => {
    for (const [key, text] of Object.entries(flat.en)) {
      expect(typeof text, key).toBe('string')
      expect(text.trim(), key).not.toBe('')
      for (const locale of ['zh-CN', 'zh-TW']) {
        const other = flat[locale][key]
        expect(other.trim(), `${locale} ${key}`).not.toBe('')
        expect(placeholders(other), `${locale} ${key}`).toEqual(placeholders(text))
      }
    }
  })

  it('use only known placeholder names and no reserved characters', () => {
    const known = new Set(['count', 'name', 'max', 'fqdn', 'total', 'reason', 'status', 'used', 'n',
      'family', 'time', 'current', 'version', 'addr', 'mode', 'enabled', 'remaining', 'domain',
      'quota', 'cause', 'created', 'updated', 'deleted', 'seconds', 'families', 'parts', 'proxy',
      'target', 'latency', 'detected', 'channel', 'checkedAt', 'label', 'ip', 'selected', 'error',
      'zone', 'configured', 'projected', 'field', 'zones', 'nodeRecords', 'managedRecords',
      'minTtl', 'skipped', "'@'"])
    for (const locale of Object.keys(flat)) {
      for (const [key, text] of Object.entries(flat[locale])) {
        for (const p of placeholders(text)) expect(known.has(p), `${locale} ${key} {${p}}`).toBe(true)
        expect(text.replaceAll("{'@'}", ''), `${locale} ${key}`).not.toMatch(/[@|]/)
      }
    }
  })

  it('write the Chinese texts in Chinese', () => {
    for (const key of ['common.close', 'auth.title', 'nav.syncNow', 'dashboard.title', 'errors.NOT_FOUND']) {
      expect(flat['zh-CN'][key]).toMatch(/[\u4e00-\u9fa5]/)
      expect(flat['zh-TW'][key]).toMatch(/[\u4e00-\u9fa5]/)
      expect(flat['zh-TW'][key]).not.toBe(flat.en[key])
    }
  })
})

describe('language tags', () => {
  it.each([
    ['zh-Hant-TW', 'zh-TW'],
    ['zh_HK', 'zh-TW'],
    ['zh-MO', 'zh-TW'],
    [' ZH-hant ', 'zh-TW'],
    ['zh-SG', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['zh-CN', 'zh-CN'],
    ['en-GB', 'en'],
    ['en', 'en'],
    ['de-DE', ''],
    ['', ''],
    [undefined, ''],
  ])('%s normalises to %s', (tag, want) => {
    expect(normalizeLanguageTag(tag)).toBe(want)
  })

  it.each([
    [{ languages: ['de-DE', 'zh-CN'], language: 'de-DE' }, 'zh-CN'],
    [{ languages: ['de-DE'], language: 'de-DE' }, 'en'],
    [{ languages: [], language: 'zh-TW' }, 'zh-TW'],
    [{ languages: ['fr', 'en-US'], language: 'fr' }, 'en'],
    [{ language: 'zh_hk' }, 'zh-TW'],
    [{}, 'en'],
  ])('browser languages %j detect %s', (nav, want) => {
    expect(detectLocale(nav)).toBe(want)
  })

  it('picks the detected locale only for auto', () => {
    expect(activeLocaleFor('auto', 'zh-TW')).toBe('zh-TW')
    expect(activeLocaleFor('en', 'zh-TW')).toBe('en')
  })
})
