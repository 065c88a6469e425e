// The shell's toast, one shared state: sync now shows a run's outcome in
// it, and so does a screen that starts a run of its own. Its message is kept
// as such (message.js), so that it follows a change of language while shown.
import { shallowRef } from 'vue'

const ERROR_MS = 6000
const PLAIN_MS = 3500

function createState() {
  const toast = shallowRef(null)
  let timer = null

  // A new toast replaces the one shown and starts its time anew.
  function showToast({ message, error }) {
    toast.value = { message, error }
    clearTimeout(timer)
    timer = setTimeout(() => (toast.value = null), error ? ERROR_MS : PLAIN_MS)
  }

  function closeToast() {
    clearTimeout(timer)
    toast.value = null
  }

  return { toast, showToast, closeToast }
}

let shared = null

export function useToast() {
  if (!shared) shared = createState()
  return shared
}
