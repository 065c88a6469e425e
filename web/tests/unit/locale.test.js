import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The language module reads storage and the browser's languages when it is
// loaded, so each case loads a fresh copy.
async function load({ stored, languages }) {
  vi.resetModules()
  localStorage.clear()
  if (stored !== undefined) localStorage.setItem('language', stored)
  Object.defineProperty(navigator, 'languages', { value: languages, configurable: true })
  Object.defineProperty(navigator, 'language', { value: languages[0], configurable: true })
  return import('../../src/i18n/index.js')
}

describe('language preference', () => {
  beforeEach(() => {
    delete window.DesktopBridge
  })
  afterEach(() => {
    delete window.DesktopBridge
  })

  it.each([
    ['fr', 'auto'],
    ['zh-HK', 'auto'],
    ['', 'auto'],
    ['en', 'en'],
    ['zh-TW', 'zh-TW'],
    [undefined, 'auto'],
  ])('stored %s counts as %s', async (stored, want) => {
    const m = await load({ stored, languages: ['zh-CN'] })
    expect(m.languagePreference.value).toBe(want)
    expect(m.i18n.global.locale.value).toBe(want === 'auto' ? 'zh-CN' : want)
    expect(document.documentElement.getAttribute('lang')).toBe(m.i18n.global.locale.value)
  })

  it('follows a change of the browser languages only under auto', async () => {
    const m = await load({ stored: 'auto', languages: ['en-US'] })
    expect(m.currentLocale()).toBe('en')
    Object.defineProperty(navigator, 'languages', { value: ['zh-CN'], configurable: true })
    window.dispatchEvent(new Event('languagechange'))
    expect(m.currentLocale()).toBe('zh-CN')

    m.setLanguage('en')
    Object.defineProperty(navigator, 'languages', { value: ['zh-TW'], configurable: true })
    window.dispatchEvent(new Event('languagechange'))
    expect(m.currentLocale()).toBe('en')
    expect(m.detectedLocale.value).toBe('zh-TW')
  })

  it('stores the choice and hands the locale to the desktop once', async () => {
    const m = await load({ stored: undefined, languages: ['en'] })
    const calls = []
    window.DesktopBridge = { SetLocale: (l) => calls.push(l) }
    expect(m.setLanguage('zh-TW')).toBe('zh-TW')
    expect(calls).toEqual(['zh-TW'])
    expect(localStorage.getItem('language')).toBe('zh-TW')
    expect(document.documentElement.getAttribute('lang')).toBe('zh-TW')
    expect(m.t('common.close')).toBe('關閉')
  })

  it('ignores a failing desktop bridge', async () => {
    const m = await load({ stored: undefined, languages: ['en'] })
    window.DesktopBridge = { SetLocale: () => { throw new Error('gone') } }
    expect(m.setLanguage('zh-CN')).toBe('zh-CN')
    window.DesktopBridge = { SetLocale: () => Promise.reject(new Error('gone')) }
    expect(m.setLanguage('en')).toBe('en')
  })

  it('renders placeholders and the quoted at sign', async () => {
    const m = await load({ stored: 'en', languages: ['en'] })
    expect(m.t('time.minutesAgo', { n: 3 })).toBe('3m ago')
    m.i18n.global.mergeLocaleMessage('en', { probe: { at: "{'@'} of {fqdn}" } })
    expect(m.t('probe.at', { fqdn: 'a.example' })).toBe('@ of a.example')
  })
})

describe('texts shared by many rows', () => {
  it('a shared text is one per key and follows a change of language', async () => {
    const m = await load({ stored: 'en', languages: ['en-US'] })
    const copy = m.sharedText('common.copy')
    expect(m.sharedText('common.copy')).toBe(copy)
    expect(copy.value).toBe(m.messages.en.common.copy)
    m.i18n.global.locale.value = 'zh-CN'
    expect(copy.value).toBe(m.messages['zh-CN'].common.copy)
  })

  it('a translation pass asks once per key and values', async () => {
    const m = await load({ stored: 'en', languages: ['en-US'] })
    const t = vi.fn((key, values) => `${key}${values ? JSON.stringify(values) : ''}`)
    const tr = m.memoTranslate(t)
    for (let i = 0; i < 3; i++) {
      expect(tr('a')).toBe('a')
      expect(tr('b', { family: 'IPv4' })).toBe('b{"family":"IPv4"}')
      expect(tr('b', { family: 'IPv6' })).toBe('b{"family":"IPv6"}')
    }
    expect(t.mock.calls).toEqual([['a'], ['b', { family: 'IPv4' }], ['b', { family: 'IPv6' }]])
  })
})
