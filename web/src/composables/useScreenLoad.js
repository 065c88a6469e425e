// Screens are fetched when first shown. When a screen's files cannot be
// fetched (the program stopped, the network went away), its navigation
// fails and the address stays where it was; the shell then shows that
// failure in place of the screen, with a retry. The browser fetches a file
// that failed again at the next attempt, so the retry, or another click on
// the screen's entry, shows the screen once its files can be fetched.
import { ref, shallowRef } from 'vue'
import { isNavigationFailure, NavigationFailureType, useRouter } from 'vue-router'
import { clientError } from '../api/request.js'

const states = new WeakMap()

// Follows the navigations of router; returns its state: the failure shown
// (the path and full path asked for, and the error), whether a retry runs,
// and the retry.
export function watchScreenLoads(router) {
  const failure = shallowRef(null)
  const retrying = ref(false)

  // Called for errors only (never for a navigation that was cancelled or
  // led nowhere new); the routes have no guards, so these are the screens'
  // loads.
  router.onError((_err, to) => {
    failure.value = { path: to.path, fullPath: to.fullPath, error: clientError('NETWORK_UNREACHABLE') }
  })
  // A screen shown, or a click on the entry of the screen that is still
  // open underneath: the failure is over.
  router.afterEach((_to, _from, navFailure) => {
    if (!navFailure || isNavigationFailure(navFailure, NavigationFailureType.duplicated)) failure.value = null
  })

  async function retry() {
    const target = failure.value
    if (!target || retrying.value) return
    retrying.value = true
    try {
      await router.push(target.fullPath)
    } catch {
      // still failing: the failure stays shown
    } finally {
      retrying.value = false
    }
  }

  const state = { failure, retrying, retry }
  states.set(router, state)
  return state
}

export function useScreenLoad(router = useRouter()) {
  return states.get(router)
}
