// Record types, field types and item templates the editor offers: every one of them is one the
// record commands accept.

export const RECORD_TYPES: [string, string][] = [
  ['login', 'Login'],
  ['secure_note', 'Secure note'],
  ['payment_card', 'Payment card'],
  ['identity', 'Identity'],
  ['software_licence', 'Software licence'],
  ['ssh_key', 'SSH key'],
  ['api_credential', 'API credential'],
  ['database_credential', 'Database credential'],
  ['wifi_credential', 'Wi-Fi credential'],
  ['server_credential', 'Server credential'],
  ['totp', 'One-time password'],
  ['recovery_codes', 'Recovery codes'],
  ['document', 'Document'],
  ['photo', 'Photo'],
  ['generic_secret', 'Secret'],
  ['custom', 'Custom'],
  ['passkey', 'Passkey'],
  ['oauth_app', 'OAuth app'],
  ['openpgp_key', 'OpenPGP key'],
  ['certificate', 'Certificate'],
  ['crypto_recovery', 'Crypto wallet recovery'],
];

/** A record type as people read it: the editor's label ("Payment card"), or the type's own text
 *  with blanks for underscores where the editor has none. */
export const recordTypeLabel = (recordType: string) =>
  RECORD_TYPES.find(([type]) => type === recordType)?.[1] ?? recordType.replaceAll('_', ' ');

export const FIELD_TYPES: [string, string][] = [
  ['text', 'Text'],
  ['concealed', 'Hidden text'],
  ['username', 'Username'],
  ['password', 'Password'],
  ['url', 'Website'],
  ['email', 'Email'],
  ['phone', 'Phone'],
  ['date', 'Date'],
  ['number', 'Number'],
  ['multiline', 'Notes'],
  ['totp_secret', 'One-time password secret'],
  ['key_value', 'Key / value'],
  ['file_ref', 'File reference'],
  ['boolean', 'Yes / no'],
  ['select', 'Choice'],
  ['custom', 'Custom'],
  ['private_key', 'Private key'],
  ['recovery_phrase', 'Recovery phrase'],
  ['pin', 'PIN'],
  ['cvv', 'Security code'],
];

const ALWAYS_SENSITIVE = new Set(['concealed', 'password', 'totp_secret', 'private_key', 'recovery_phrase', 'pin', 'cvv']);

export const alwaysSensitive = (fieldType: string) => ALWAYS_SENSITIVE.has(fieldType);

export interface TemplateField {
  label: string;
  fieldType: string;
  sensitive: boolean;
}

export interface ItemTemplate {
  kind: string;
  label: string;
  category: 'Accounts' | 'Infrastructure' | 'Personal' | 'Flexible';
  description: string;
  fields: TemplateField[];
}

export const CATEGORIES = ['Accounts', 'Infrastructure', 'Personal', 'Flexible'] as const;

// "Label:type", with a trailing * for a field that starts sensitive.
const f = (spec: string): TemplateField => {
  const sensitive = spec.endsWith('*');
  const [label, fieldType] = (sensitive ? spec.slice(0, -1) : spec).split(':') as [string, string];
  return { label, fieldType, sensitive };
};
const t = (kind: string, label: string, category: ItemTemplate['category'], description: string, fields: string[]): ItemTemplate => ({
  kind,
  label,
  category,
  description,
  fields: fields.map(f),
});

export const TEMPLATES: ItemTemplate[] = [
  t('login', 'Login', 'Accounts', 'A username and password for signing in to a website or app.', [
    'Username:username', 'Password:password*', 'Website:url', 'One-time password:totp_secret*', 'Notes:multiline',
  ]),
  t('passkey', 'Passkey', 'Accounts', 'Metadata about a passkey registered elsewhere — Quillfern records where it lives but cannot sign in with it.', [
    'Relying party:text', 'User display name:text', 'Credential ID:text', 'Notes:multiline',
  ]),
  t('totp', 'One-time password', 'Accounts', 'A standalone time-based one-time password secret, kept separate from any password.', [
    'Issuer:text', 'Account name:text', 'Secret:totp_secret*', 'Notes:multiline',
  ]),
  t('recovery_codes', 'Recovery codes', 'Accounts', 'One-time backup codes for regaining access when the usual second factor is unavailable.', [
    'Service:text', 'Account name:text', 'Recovery codes:concealed*', 'Notes:multiline',
  ]),
  t('api_credential', 'API credential', 'Infrastructure', 'Credentials an application or script uses to authenticate against a third-party API.', [
    'Service:text', 'Environment:text', 'API key:concealed*', 'API secret:concealed*', 'Endpoint:url', 'Notes:multiline',
  ]),
  t('oauth_app', 'OAuth app', 'Infrastructure', 'Client credentials for an OAuth application registered with an identity provider.', [
    'Provider:text', 'Client ID:text', 'Client secret:concealed*', 'Redirect URIs:multiline', 'Scopes:multiline', 'Notes:multiline',
  ]),
  t('database_credential', 'Database credential', 'Infrastructure', 'Connection details for a database instance, kept separate from application API keys.', [
    'Database type:text', 'Host:text', 'Port:number', 'Database name:text', 'Username:username', 'Password:password*', 'Notes:multiline',
  ]),
  t('ssh_key', 'SSH key', 'Infrastructure', 'An SSH key pair used to authenticate to remote servers over the SSH protocol.', [
    'Key name:text', 'Public key:multiline', 'Private key:private_key*', 'Key passphrase:password*', 'Hosts:multiline', 'Notes:multiline',
  ]),
  t('openpgp_key', 'OpenPGP key', 'Infrastructure', 'An OpenPGP key pair for encrypting messages and files and verifying signatures.', [
    'User ID:text', 'Fingerprint:text', 'Public key:multiline', 'Private key:private_key*', 'Notes:multiline',
  ]),
  t('certificate', 'Certificate', 'Infrastructure', 'A TLS/SSL certificate and its private key, with the expiry date tracked for renewal.', [
    'Subject:text', 'Issuer:text', 'Valid to:date', 'Certificate:multiline', 'Private key:private_key*', 'Notes:multiline',
  ]),
  t('server_credential', 'Server', 'Infrastructure', 'Login details for a physical or virtual server reached over SSH or a remote console.', [
    'Hostname:text', 'IP address:text', 'Port:number', 'Username:username', 'Password:password*', 'Provider:text', 'Notes:multiline',
  ]),
  t('wifi_credential', 'Wi-Fi network', 'Infrastructure', 'The name and password for connecting a device to a Wi-Fi network.', [
    'Network name:text', 'Password:password*', 'Security type:text', 'Notes:multiline',
  ]),
  t('secure_note', 'Secure note', 'Personal', 'A free-form piece of text with no fixed structure, for anything that does not fit elsewhere.', [
    'Note:multiline',
  ]),
  t('identity', 'Identity', 'Personal', 'Personal identity details such as a passport or government ID, kept together for reference.', [
    'Full name:text', 'Date of birth:date', 'Address:multiline', 'Phone:phone', 'Email:email', 'Document number:concealed*', 'Notes:multiline',
  ]),
  t('payment_card', 'Payment card', 'Personal', 'Card details for a physical or virtual payment card, including its security code and PIN.', [
    'Cardholder:text', 'Card number:concealed*', 'Expiry:text', 'CVV:cvv*', 'PIN:pin*', 'Issuer:text', 'Notes:multiline',
  ]),
  t('software_licence', 'Software licence', 'Personal', "A software product's licence key, tied to the email address it was registered with.", [
    'Product:text', 'Licence key:concealed*', 'Registered email:email', 'Purchase date:date', 'Notes:multiline',
  ]),
  t('document', 'Document', 'Personal', 'A record describing an attached file — the content is stored as an encrypted attachment.', [
    'Description:multiline',
  ]),
  t('crypto_recovery', 'Crypto wallet recovery', 'Personal', "A cryptocurrency wallet's recovery seed phrase — treat it as the most sensitive secret this vault can hold.", [
    'Wallet label:text', 'Network:text', 'Recovery phrase:recovery_phrase*', 'Public address:text', 'Notes:multiline',
  ]),
  t('generic_secret', 'Secret', 'Flexible', 'A single secret value with optional context, for when nothing more specific fits.', [
    'Secret:concealed*', 'Username:username', 'Website:url', 'Notes:multiline',
  ]),
  t('custom', 'Custom', 'Flexible', 'A blank item with no preset fields — add exactly the fields you need.', []),
];

export const templateFor = (kind: string | null | undefined) =>
  TEMPLATES.find((x) => x.kind === kind) ?? (TEMPLATES[0] as ItemTemplate);

/** Templates whose label, description or kind contains the trimmed, lower-cased text. */
export function filterTemplates(text: string): ItemTemplate[] {
  const needle = text.trim().toLowerCase();
  if (needle === '') return TEMPLATES;
  return TEMPLATES.filter((x) =>
    [x.label, x.description, x.kind].some((s) => s.toLowerCase().includes(needle)),
  );
}

/**
 * How well a template answers the typed text, lower first: its name exactly, then a name that
 * starts with it, then a name or kind that contains it, then its description alone.
 */
export function matchRank(template: ItemTemplate, text: string): number {
  const needle = text.trim().toLowerCase();
  const label = template.label.toLowerCase();
  if (label === needle || template.kind === needle) return 0;
  if (label.startsWith(needle)) return 1;
  if (label.includes(needle) || template.kind.includes(needle)) return 2;
  return 3;
}

/** The templates the picker shows for the text, in category order (the order the highlight walks). */
export const shownTemplates = (text: string): ItemTemplate[] =>
  CATEGORIES.flatMap((c) => filterTemplates(text).filter((x) => x.category === c));

/** The index in `shown` of the best match for the text; the first of equals in shown order. */
export function bestMatch(shown: ItemTemplate[], text: string): number {
  let best = 0;
  shown.forEach((x, i) => {
    if (matchRank(x, text) < matchRank(shown[best] as ItemTemplate, text)) best = i;
  });
  return best;
}
