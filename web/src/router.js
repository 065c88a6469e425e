// Client-side routes; they live in the URL fragment. Each screen is fetched
// when it is first shown (a failed fetch: composables/useScreenLoad.js).
import { createRouter, createWebHashHistory } from 'vue-router'
import { watchScreenLoads } from './composables/useScreenLoad.js'

export const routes = [
  { path: '/', name: 'dashboard', component: () => import('./views/DashboardView.vue') },
  { path: '/wizard', name: 'wizard', component: () => import('./views/WizardView.vue') },
  {
    path: '/wizard/ddns',
    name: 'wizard-ddns',
    component: () => import('./views/WizardFlowView.vue'),
    props: { flow: 'ddns' },
  },
  {
    path: '/wizard/tailscale-nodes',
    name: 'wizard-tailscale-nodes',
    component: () => import('./views/WizardFlowView.vue'),
    props: { flow: 'tailscale' },
  },
  { path: '/nodes', name: 'nodes', component: () => import('./views/NodesView.vue') },
  { path: '/ddns', name: 'ddns-records', component: () => import('./views/DDNSRecordsView.vue') },
  { path: '/zones', name: 'zones', component: () => import('./views/ZonesView.vue') },
  { path: '/audit', name: 'audit', component: () => import('./views/AuditView.vue') },
  {
    path: '/settings',
    name: 'account-security',
    component: () => import('./views/SettingsView.vue'),
  },
  // Older paths.
  { path: '/nodes/:id', redirect: '/nodes' },
  { path: '/sources', redirect: '/nodes' },
  { path: '/network/sources', redirect: '/nodes' },
  { path: '/ddns/sources', redirect: '/ddns' },
  { path: '/dns/records/ddns', redirect: '/ddns' },
  { path: '/providers', redirect: '/zones' },
  { path: '/dns/providers', redirect: '/zones' },
  { path: '/dns/zones', redirect: '/zones' },
  { path: '/dns', redirect: '/audit' },
  { path: '/activity', redirect: '/audit' },
  { path: '/wizard/:rest(.*)', redirect: '/wizard' },
  { path: '/:rest(.*)', redirect: '/' },
]

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  watchScreenLoads(router)
  return router
}
