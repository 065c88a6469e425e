// Time formatting in local time.
import { t } from '../i18n/index.js'

const two = (n) => String(n).padStart(2, '0')

function parse(value) {
  if (value === undefined || value === null || value === '') return null
  const d = value instanceof Date ? value : new Date(value)
  return Number.isNaN(d.getTime()) ? null : d
}

export function formatClock(value) {
  const d = parse(value)
  return d ? `${two(d.getHours())}:${two(d.getMinutes())}` : '-'
}

export function formatShortDateTime(value) {
  const d = parse(value)
  return d ? `${two(d.getMonth() + 1)}/${two(d.getDate())} ${formatClock(d)}` : '-'
}

export function formatShortDateTimeSeconds(value) {
  const d = parse(value)
  if (!d) return value ? String(value) : '-'
  return `${formatShortDateTime(d)}:${two(d.getSeconds())}`
}

export function formatFullDateTime(value) {
  const d = parse(value)
  if (!d) return ''
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${formatClock(d)}:${two(d.getSeconds())}`
}

export function formatRelativeTime(value, now = Date.now()) {
  const d = parse(value)
  if (!d) return '-'
  const age = Math.floor((now - d.getTime()) / 1000)
  if (age < 0) return formatClock(d)
  if (age < 45) return t('time.justNow')
  if (age < 3600) return t('time.minutesAgo', { n: Math.floor(age / 60) })
  if (age < 86400) return t('time.hoursAgo', { n: Math.floor(age / 3600) })
  if (age < 604800) return t('time.daysAgo', { n: Math.floor(age / 86400) })
  return formatShortDateTime(d)
}
