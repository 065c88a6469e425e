// The program's update state, shared by the sidebar and the settings screen.
import { computed, ref } from 'vue'
import { apiCheckForUpdates, apiGetUpdateStatus } from '../api/index.js'

function createState() {
  const status = ref(null)
  const loading = ref(false)
  const error = ref(null)
  const showAvailable = computed(
    () => status.value?.state === 'available' && status.value?.asset_available === true,
  )

  async function load(forced = false) {
    if (loading.value || (status.value && !forced)) return
    loading.value = true
    try {
      status.value = await apiGetUpdateStatus()
      error.value = null
    } catch (err) {
      error.value = err
    } finally {
      loading.value = false
    }
  }

  async function checkNow() {
    if (loading.value) return
    loading.value = true
    error.value = null
    try {
      status.value = await apiCheckForUpdates()
    } catch (err) {
      error.value = err
      throw err
    } finally {
      loading.value = false
    }
  }

  return { status, loading, error, showAvailable, load, checkNow }
}

let shared = null

export function useUpdateStatus() {
  if (!shared) shared = createState()
  return shared
}
