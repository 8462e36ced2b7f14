// Shows what the native core answers to "vault_status", or the error it gives.
(function () {
  const out = document.getElementById('status');
  const show = (state, value) => {
    out.dataset.state = state;
    out.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  };
  if (!window.qf) {
    show('error', 'The application shell is not available.');
    return;
  }
  window.qf.invoke('vault_status', {}).then(
    (status) => show('ok', status),
    (error) => show('error', error),
  );
})();
