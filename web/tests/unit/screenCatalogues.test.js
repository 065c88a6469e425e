import { describe, expect, it } from 'vitest'
import { i18n, messages } from '../../src/i18n/index.js'

const count = (obj) =>
  Object.values(obj).reduce((n, v) => n + (v !== null && typeof v === 'object' ? count(v) : 1), 0)

describe('screen catalogues', () => {
  it.each([
    ['ddns', 50],
    ['audit', 85],
    ['settings', 97],
    ['nodes', 126],
  ])('%s has %d keys in every language', (group, want) => {
    for (const locale of ['en', 'zh-CN', 'zh-TW']) expect(count(messages[locale][group])).toBe(want)
  })

  it('renders the quoted at sign literally', () => {
    for (const locale of ['en', 'zh-CN', 'zh-TW']) {
      const text = i18n.global.t('ddns.modal.recordNamePlaceholder', {}, { locale })
      expect(text).toContain('@')
      expect(text).not.toContain('{')
    }
  })
})
