// Kept messages (banners, dialog errors, the toast) are drawn in the
// language of the moment; a server's own words stay as sent. A screen whose
// files cannot be fetched is a failure with a retry.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import DismissibleBanner from '../../src/components/controls/DismissibleBanner.vue'
import { APIError, clientError } from '../../src/api/request.js'
import { i18n, LOCALES, messages } from '../../src/i18n/index.js'
import { message, MessageError, messageText } from '../../src/message.js'
import { useToast } from '../../src/composables/useToast.js'
import { watchScreenLoads } from '../../src/composables/useScreenLoad.js'

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k]))
const text = (lang, path) => path.split('.').reduce((o, k) => o[k], messages[lang])

afterEach(() => {
  i18n.global.locale.value = 'en'
})

describe('messageText', () => {
  const serverWords = new APIError({ message: '访问密码错误', status: 401, code: 'INVALID_PASSWORD', requestID: 'r' })
  const temporary = new APIError({
    message: 'Service is temporarily unavailable.', status: 503, code: 'TEMPORARY_ERROR', requestID: 'r',
  })
  it.each([
    ['nothing', '', () => ''],
    ['null', null, () => ''],
    ['a text as it came', 'zone broken', () => 'zone broken'],
    ['a catalogue text', message('ddns.validation.selectZone'), (l) => text(l, 'ddns.validation.selectZone')],
    [
      'a catalogue text with values',
      message('zones.messages.freeClaimed', { fqdn: 'home.free.example.test' }),
      (l) => fill(text(l, 'zones.messages.freeClaimed'), { fqdn: 'home.free.example.test' }),
    ],
    [
      'a value that is a message, and one that depends on the language',
      message('zones.messages.leaseAbnormal', {
        fqdn: 'a.test',
        status: 'unreachable',
        reason: message('zones.status.unavailable'),
      }),
      (l) => fill(text(l, 'zones.messages.leaseAbnormal'), {
        fqdn: 'a.test', status: 'unreachable', reason: text(l, 'zones.status.unavailable'),
      }),
    ],
    [
      'a value given by a function',
      message('zones.messages.providerTestOk', { name: () => i18n.global.t('providerLabels.alidns') }),
      (l) => fill(text(l, 'zones.messages.providerTestOk'), { name: text(l, 'providerLabels.alidns') }),
    ],
    ['a refusal of the console', new MessageError('zones.messages.rootDomainRequired'), (l) => text(l, 'zones.messages.rootDomainRequired')],
    ['an unreachable backend', clientError('NETWORK_UNREACHABLE'), (l) => text(l, 'errors.NETWORK_UNREACHABLE')],
    ['a server error with a catalogue text', temporary, (l) => text(l, 'errors.TEMPORARY_ERROR')],
    ['a server error in its own words', serverWords, () => '访问密码错误'],
  ])('%s, in every language', (_, kept, want) => {
    for (const lang of LOCALES) {
      i18n.global.locale.value = lang
      expect(messageText(kept)).toBe(want(lang))
    }
  })

  it('redraws a banner that is shown when the language changes', async () => {
    const w = mount(DismissibleBanner, {
      props: { message: clientError('NETWORK_UNREACHABLE'), closeLabel: 'x' },
      global: { plugins: [i18n] },
    })
    expect(w.find('.banner-text').text()).toBe(messages.en.errors.NETWORK_UNREACHABLE)
    i18n.global.locale.value = 'zh-TW'
    await nextTick()
    expect(w.find('.banner-text').text()).toBe(messages['zh-TW'].errors.NETWORK_UNREACHABLE)
    w.unmount()
  })
})

describe('useToast', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    useToast().closeToast()
    vi.useRealTimers()
  })

  it('keeps an error 6 s and a plain toast 3.5 s; a new toast starts its time anew', () => {
    const { toast, showToast } = useToast()
    showToast({ error: true, message: message('nav.syncFailed') })
    vi.advanceTimersByTime(5999)
    expect(toast.value?.error).toBe(true)
    showToast({ error: false, message: message('nav.syncCompletedUpToDate') })
    vi.advanceTimersByTime(3499)
    expect(toast.value?.error).toBe(false)
    vi.advanceTimersByTime(1)
    expect(toast.value).toBe(null)
  })
})

describe('watchScreenLoads', () => {
  // A screen whose files fail to load the first `failures` times.
  function setUp(failures) {
    let attempts = 0
    const screen = () => {
      attempts += 1
      return attempts <= failures
        ? Promise.reject(new TypeError('Failed to fetch dynamically imported module'))
        : Promise.resolve({ render: () => null })
    }
    const home = { render: () => null }
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/', component: home }, { path: '/settings', component: screen }],
    })
    return { router, load: watchScreenLoads(router), attempts: () => attempts }
  }

  it('shows a failed load as an unreachable backend and the screen after a retry', async () => {
    const { router, load, attempts } = setUp(2)
    await router.push('/')
    await expect(router.push('/settings?tab=web')).rejects.toThrow(TypeError)
    expect(router.currentRoute.value.path).toBe('/')
    expect(load.failure.value).toMatchObject({ path: '/settings', fullPath: '/settings?tab=web' })
    expect(load.failure.value.error.code).toBe('NETWORK_UNREACHABLE')

    await load.retry() // still failing
    expect(load.failure.value?.path).toBe('/settings')
    expect(load.retrying.value).toBe(false)
    await load.retry()
    expect(load.failure.value).toBe(null)
    expect(router.currentRoute.value.fullPath).toBe('/settings?tab=web')
    expect(attempts()).toBe(3)
  })

  it('ends the failure when the screen that is still open is chosen again', async () => {
    const { router, load } = setUp(1)
    await router.push('/')
    await router.push('/settings').catch(() => {})
    expect(load.failure.value?.path).toBe('/settings')
    await router.push('/')
    expect(load.failure.value).toBe(null)
  })
})
