// Hub announcements, local notices and the hub's target-IP policy: one
// state per page, shared by every component that uses it.
import { computed, ref } from 'vue'
import { apiDismissHubNotice, apiGetHubAnnouncements, apiGetHubNotices } from '../api/settings.js'
import { currentLocale } from '../i18n/index.js'
import { readArray, writeArray } from '../utils/storage.js'
import { announce, SYNCED } from './events.js'

export const DISMISSED_ANNOUNCEMENTS_KEY = 'tamrik_dismissed_announcements'
const HUB_FETCH_INTERVAL_MS = 15000
const AUTO_DISABLED_KINDS = ['quota_auto_disabled', 'ip_policy_auto_disabled']

function createState() {
  const announcements = ref([])
  const systemNotices = ref([])
  const hubPolicy = ref({ target_ip_policy: 'all' })
  const dismissed = ref(new Set(readArray('local', DISMISSED_ANNOUNCEMENTS_KEY).map(String)))
  let lastHubFetch = null

  const visibleAnnouncements = computed(() =>
    announcements.value.filter((a) => !a.dismissible || !dismissed.value.has(String(a.id))),
  )

  const signature = (list) => list.map((n) => `${n.id}:${n.created_at}`).join(',')

  function applyNotices(list) {
    const next = Array.isArray(list) ? list : []
    if (signature(next) === signature(systemNotices.value)) return
    const oldIDs = new Set(systemNotices.value.map((n) => n.id))
    systemNotices.value = next
    if (next.some((n) => !oldIDs.has(n.id) && AUTO_DISABLED_KINDS.includes(n.kind))) {
      announce(SYNCED)
    }
  }

  function applyPolicy(policy) {
    const p = policy?.target_ip_policy
    if (typeof p === 'string' && p !== '') hubPolicy.value = { ...hubPolicy.value, target_ip_policy: p }
  }

  async function refreshLocalNotices() {
    try {
      const answer = await apiGetHubNotices()
      applyNotices(answer?.notices)
      applyPolicy(answer?.policy)
    } catch {
      // keep the old list
    }
  }

  async function refreshHubMessages(locale, forced = false) {
    const now = Date.now()
    if (!forced && lastHubFetch !== null && now - lastHubFetch < HUB_FETCH_INTERVAL_MS) {
      return refreshLocalNotices()
    }
    lastHubFetch = now
    try {
      const answer = await apiGetHubAnnouncements(locale || currentLocale() || 'zh-CN')
      announcements.value = Array.isArray(answer?.announcements) ? answer.announcements : []
      applyNotices(answer?.notices)
      applyPolicy(answer?.policy)
    } catch {
      await refreshLocalNotices()
    }
  }

  function dismissAnnouncement(id) {
    const next = new Set(dismissed.value)
    next.add(String(id))
    dismissed.value = next
    writeArray('local', DISMISSED_ANNOUNCEMENTS_KEY, [...next])
  }

  async function handleDismissNotice(id) {
    systemNotices.value = systemNotices.value.filter((n) => n.id !== id)
    try {
      await apiDismissHubNotice(id)
    } catch {
      // ignored
    }
  }

  return {
    visibleAnnouncements,
    systemNotices,
    hubPolicy,
    dismissAnnouncement,
    handleDismissNotice,
    refreshHubMessages,
    refreshLocalNotices,
  }
}

let shared = null

export function useHubMessages() {
  if (!shared) shared = createState()
  return shared
}

// For tests: forget the shared state.
export function resetHubMessages() {
  shared = null
}
