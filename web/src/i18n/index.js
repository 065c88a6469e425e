// Message catalogues and the choice of the active language.
import { computed, ref } from 'vue'
import { createI18n } from 'vue-i18n'
import * as shell from './sections/shell.js'
import * as dashboard from './sections/dashboard.js'
import * as ddns from './sections/ddns.js'
import * as audit from './sections/audit.js'
import * as settings from './sections/settings.js'
import * as nodes from './sections/nodes.js'
import * as zones from './sections/zones.js'
import * as wizardFlow from './sections/wizardFlow.js'
import * as errors from './sections/errors.js'
import { readItem, writeItem } from '../utils/storage.js'
import { callBridge } from '../utils/desktop.js'

export const LOCALES = ['en', 'zh-CN', 'zh-TW']
export const PREFERENCES = ['auto', ...LOCALES]
export const LANGUAGE_STORAGE_KEY = 'language'
export const FALLBACK_LOCALE = 'zh-CN'

const SECTIONS = [shell, dashboard, ddns, audit, settings, nodes, zones, wizardFlow]

function assemble(lang) {
  const out = {}
  for (const section of SECTIONS) Object.assign(out, section[lang])
  Object.assign(out, errors[lang])
  return out
}

export const messages = {
  en: assemble('en'),
  'zh-CN': assemble('zhCN'),
  'zh-TW': assemble('zhTW'),
}

// A browser language tag as one of the console's locales, or '' when none
// fits.
export function normalizeLanguageTag(tag) {
  if (typeof tag !== 'string') return ''
  const t = tag.trim().toLowerCase().replaceAll('_', '-')
  if (t === '') return ''
  if (t.startsWith('zh')) {
    return ['-tw', '-hk', '-mo', '-hant'].some((m) => t.includes(m)) ? 'zh-TW' : 'zh-CN'
  }
  if (t.startsWith('en')) return 'en'
  return ''
}

export function detectLocale(nav = typeof navigator === 'undefined' ? undefined : navigator) {
  const candidates = []
  if (nav) {
    if (Array.isArray(nav.languages) && nav.languages.length > 0) candidates.push(...nav.languages)
    if (nav.language) candidates.push(nav.language)
  }
  for (const c of candidates) {
    const locale = normalizeLanguageTag(c)
    if (locale) return locale
  }
  return 'en'
}

export function readPreference() {
  const stored = readItem('local', LANGUAGE_STORAGE_KEY)
  return PREFERENCES.includes(stored) ? stored : 'auto'
}

export function activeLocaleFor(preference, detected) {
  return preference === 'auto' ? detected : preference
}

export const languagePreference = ref(readPreference())
export const detectedLocale = ref(detectLocale())

function handOver(locale) {
  if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', locale)
  callBridge('SetLocale', locale)
}

const initialLocale = activeLocaleFor(languagePreference.value, detectedLocale.value)
handOver(initialLocale)

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: initialLocale,
  fallbackLocale: FALLBACK_LOCALE,
  messages,
})

export function currentLocale() {
  return i18n.global.locale.value
}

export function t(key, values) {
  return values === undefined ? i18n.global.t(key) : i18n.global.t(key, values)
}

export function hasKey(key) {
  return i18n.global.te(key, i18n.global.locale.value)
}

function switchTo(locale) {
  i18n.global.locale.value = locale
  handOver(locale)
}

// Stores the preference and switches the console to the language it
// selects. Returns the active locale.
export function setLanguage(preference) {
  const pref = PREFERENCES.includes(preference) ? preference : 'auto'
  languagePreference.value = pref
  writeItem('local', LANGUAGE_STORAGE_KEY, pref)
  detectedLocale.value = detectLocale()
  const locale = activeLocaleFor(pref, detectedLocale.value)
  switchTo(locale)
  return locale
}

// The browser's languages changed: follow them only while the preference is
// "auto".
export function onBrowserLanguageChange() {
  detectedLocale.value = detectLocale()
  if (languagePreference.value === 'auto') switchTo(detectedLocale.value)
}

if (typeof window !== 'undefined') {
  window.addEventListener('languagechange', onBrowserLanguageChange)
}

// A text that many components show alike (a copy button's tooltip, a row
// menu's label): translated once per language and shared, instead of once
// per component on every render.
const sharedTexts = new Map()
export function sharedText(key) {
  let text = sharedTexts.get(key)
  if (!text) {
    text = computed(() => i18n.global.t(key))
    sharedTexts.set(key, text)
  }
  return text
}

// A translate function for one pass over many rows: each key with the same
// values is translated once.
export function memoTranslate(translate) {
  const seen = new Map()
  return (key, values) => {
    const id = values ? `${key}\u0000${JSON.stringify(values)}` : key
    let text = seen.get(id)
    if (text === undefined) {
      text = values ? translate(key, values) : translate(key)
      seen.set(id, text)
    }
    return text
  }
}
