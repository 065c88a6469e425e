// The sidebar's items.
import { Globe, LayoutDashboard, Network, RefreshCw, RotateCcwClock, Settings, Sparkles } from '@lucide/vue'

export const mainItems = [
  { to: '/', label: 'nav.overview', icon: LayoutDashboard, prefixes: [] },
  { to: '/wizard', label: 'nav.wizard', icon: Sparkles, prefixes: ['/wizard/'] },
  { to: '/nodes', label: 'nav.nodes', icon: Network, prefixes: ['/nodes/'] },
  { to: '/ddns', label: 'nav.ddns', icon: RefreshCw, prefixes: [] },
  { to: '/zones', label: 'nav.zones', icon: Globe, prefixes: [] },
]

export const bottomItems = [
  { to: '/audit', label: 'nav.audit', icon: RotateCcwClock, prefixes: [] },
  { to: '/settings', label: 'nav.settings', icon: Settings, prefixes: [] },
]

export function isActive(item, path) {
  return path === item.to || item.prefixes.some((p) => path.startsWith(p))
}
